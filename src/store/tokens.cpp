#include "base/crypto.h"
#include "base/random.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/tokens.h"

namespace vn::store {

std::string hashToken(std::string_view token) { return base::Sha256Hex(token); }

std::string randomHex(std::size_t n) { return base::RandomHex(n); }

std::string Store::MintToken() const { return "vni_" + tenant_id_ + "_" + randomHex(24); }

std::optional<SourceIdentity> Store::SourceByToken(std::string_view token) {
  try {
    return internals().identityByDigest(
        "ingest", "SELECT project, name, retain_logs, token_sha256 FROM sources WHERE token_sha256 = ?",
        hashToken(token));
  } catch (const base::Error& e) {
    // An outage must not look like a revoked token: the caller answers a
    // server failure and the source retries.
    throw base::Wrap(e, "store: look up ingest token");
  }
}

std::optional<SourceIdentity> Store::SourceByAgentToken(std::string_view token) {
  try {
    // The join drops a token whose source was deleted under it.
    return internals().identityByDigest(
        "agent",
        "SELECT t.project, t.name, s.retain_logs, t.token_sha256 FROM source_agent_tokens t "
        "JOIN sources s ON s.project = t.project AND s.name = t.name WHERE t.token_sha256 = ?",
        hashToken(token));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: look up agent token");
  }
}

std::optional<SourceIdentity> Store::SourceByHeartbeatToken(std::string_view token) {
  try {
    return internals().identityByDigest(
        "heartbeat",
        "SELECT t.project, t.name, s.retain_logs, t.token_sha256 FROM source_heartbeat_tokens t "
        "JOIN sources s ON s.project = t.project AND s.name = t.name WHERE t.token_sha256 = ?",
        hashToken(token));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: look up heartbeat token");
  }
}

std::optional<SourceIdentity> StoreInternal::identityByDigest(std::string_view kind, const char* query,
                                                              const std::string& digest) {
  std::string key(kind);
  key.push_back(':');
  key += digest;
  const std::uint64_t epoch = ingest_epoch_.load();
  {
    std::lock_guard<std::mutex> lock(ingest_cache_mu_);
    if (auto it = source_tokens_.find(key); it != source_tokens_.end()) return it->second;
  }
  // The equality look-up already matched; comparing again in constant time
  // keeps the decision free of early exits on the digest, whatever the
  // engine's own comparison does.
  std::optional<dialect::Row> row = db_->QueryOne(query, {digest});
  if (!row || !base::ConstantTimeEqual(row->Text(3), digest)) return std::nullopt;
  SourceIdentity identity{row->Text(0), row->Text(1), row->Bool(2)};
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  // A token rotated or a source changed since the read above must not be
  // kept: the change moved the epoch while it held the connection.
  if (ingest_epoch_.load() == epoch) {
    if (source_tokens_.size() >= kIngestCacheSize) source_tokens_.clear();
    source_tokens_.emplace(std::move(key), identity);
  }
  return identity;
}

}  // namespace vn::store
