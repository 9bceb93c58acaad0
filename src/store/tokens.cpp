#include "base/crypto.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

const base::Error ErrUnknownToken = base::Error::Sentinel("store: unknown token");

namespace {

// Each kind's look-up by digest: project, name, retain_logs, the stored
// digest and the project's configuration version, all from one statement,
// so the version is the one the token row was read at.
struct TokenKind {
  std::string_view kind;
  const char* query;
};

constexpr TokenKind kIngestToken{
    "ingest",
    "SELECT s.project, s.name, s.retain_logs, s.token_sha256, COALESCE(p.version, 0) FROM sources s "
    "LEFT JOIN projects p ON p.name = s.project WHERE s.token_sha256 = ?"};
// The inner joins drop a token whose source was deleted under it.
constexpr TokenKind kAgentToken{
    "agent",
    "SELECT t.project, t.name, s.retain_logs, t.token_sha256, COALESCE(p.version, 0) FROM source_agent_tokens t "
    "JOIN sources s ON s.project = t.project AND s.name = t.name LEFT JOIN projects p ON p.name = t.project "
    "WHERE t.token_sha256 = ?"};
constexpr TokenKind kHeartbeatToken{
    "heartbeat",
    "SELECT t.project, t.name, s.retain_logs, t.token_sha256, COALESCE(p.version, 0) FROM source_heartbeat_tokens t "
    "JOIN sources s ON s.project = t.project AND s.name = t.name LEFT JOIN projects p ON p.name = t.project "
    "WHERE t.token_sha256 = ?"};

const TokenKind* tokenKind(std::string_view kind) {
  for (const TokenKind* k : {&kIngestToken, &kAgentToken, &kHeartbeatToken}) {
    if (k->kind == kind) return k;
  }
  return nullptr;
}

std::string credentialOf(std::string_view kind, std::string_view digest) {
  std::string key(kind);
  key.push_back(':');
  key.append(digest);
  return key;
}

std::optional<SourceIdentity> readIdentity(dialect::Executor& q, const TokenKind& kind, const std::string& digest) {
  // The equality look-up already matched; comparing again in constant time
  // keeps the decision free of early exits on the digest, whatever the
  // engine's own comparison does.
  std::optional<dialect::Row> row = q.QueryOne(kind.query, {digest});
  if (!row || !base::ConstantTimeEqual(row->Text(3), digest)) return std::nullopt;
  return SourceIdentity{row->Text(0), row->Text(1), row->Bool(2), credentialOf(kind.kind, digest), row->Int(4)};
}

}  // namespace

std::string Store::MintToken() const { return "vni_" + tenant_id_ + "_" + credential::randomHex(24); }

std::optional<SourceIdentity> Store::SourceByToken(std::string_view token) {
  try {
    return internals().identityByDigest("ingest", credential::hashToken(token));
  } catch (const base::Error& e) {
    // An outage must not look like a revoked token: the caller answers a
    // server failure and the source retries.
    throw base::Wrap(e, "store: look up ingest token");
  }
}

std::optional<SourceIdentity> Store::SourceByAgentToken(std::string_view token) {
  try {
    return internals().identityByDigest("agent", credential::hashToken(token));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: look up agent token");
  }
}

std::optional<SourceIdentity> Store::SourceByHeartbeatToken(std::string_view token) {
  try {
    return internals().identityByDigest("heartbeat", credential::hashToken(token));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: look up heartbeat token");
  }
}

std::optional<SourceIdentity> StoreInternal::identityByDigest(std::string_view kind, const std::string& digest) {
  const TokenKind* k = tokenKind(kind);
  // Agent and heartbeat tokens are read every time: their routes do not
  // all end in an ingest transaction that would judge them again (the
  // agent feed hands out opened check environments), and they come far
  // less often than events.
  if (k != &kIngestToken) return readIdentity(*db_, *k, digest);
  const std::string key = credentialOf(kind, digest);
  const std::uint64_t epoch = ingest_epoch_.load();
  {
    std::lock_guard<std::mutex> lock(ingest_cache_mu_);
    if (auto it = source_tokens_.find(key); it != source_tokens_.end()) return it->second;
  }
  std::optional<SourceIdentity> identity = readIdentity(*db_, *k, digest);
  if (!identity) return std::nullopt;
  std::lock_guard<std::mutex> lock(ingest_cache_mu_);
  // A token rotated or a source changed since the read above must not be
  // kept: the change moved the epoch while it held the connection.
  if (ingest_epoch_.load() == epoch) {
    if (source_tokens_.size() >= kIngestCacheSize) source_tokens_.clear();
    source_tokens_.emplace(key, *identity);
  }
  return identity;
}

bool StoreInternal::credentialHolds(dialect::Executor& q, const SourceIdentity& source) {
  const std::string_view credential = source.Credential;
  const std::size_t colon = credential.find(':');
  const TokenKind* k = colon == std::string_view::npos ? nullptr : tokenKind(credential.substr(0, colon));
  if (k == nullptr) return false;
  std::optional<SourceIdentity> now = readIdentity(q, *k, std::string(credential.substr(colon + 1)));
  // What the caching daemon remembered is stale either way: the next
  // request reads the token afresh.
  {
    std::lock_guard<std::mutex> lock(ingest_cache_mu_);
    source_tokens_.erase(std::string(credential));
  }
  return now && now->Project == source.Project && now->Name == source.Name;
}

}  // namespace vn::store
