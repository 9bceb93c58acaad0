#include "base/log.h"
#include "base/crypto.h"
#include "base/random.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/tokens.h"

namespace vn::store {

std::string hashToken(std::string_view token) { return base::Sha256Hex(token); }

std::string randomHex(std::size_t n) { return base::RandomHex(n); }

std::string Store::MintToken() const { return "vni_" + tenant_id_ + "_" + randomHex(24); }

std::optional<SourceIdentity> Store::SourceByToken(std::string_view token) {
  std::string digest = hashToken(token);
  try {
    std::optional<dialect::Row> row = db_->QueryOne(
        "SELECT project, name, retain_logs, token_sha256 FROM sources WHERE token_sha256 = ?", {digest});
    if (!row) return std::nullopt;
    // The equality look-up already matched; comparing again in constant
    // time keeps the decision free of early exits on the digest, whatever
    // the engine's own comparison does.
    if (!base::ConstantTimeEqual(row->Text(3), digest)) return std::nullopt;
    return SourceIdentity{row->Text(0), row->Text(1), row->Bool(2)};
  } catch (const base::Error& e) {
    // Ingest answers a failed look-up exactly like an unknown token: the
    // caller cannot act on the difference, and the agent retries anyway.
    base::Log("tenant {}: look up ingest token: {}", tenant_id_, e.what());
    return std::nullopt;
  }
}

}  // namespace vn::store
