// The per-source credentials minted by project administrators: agent tokens
// ("vnp_") and heartbeat tokens ("vnh_"). Both are shown once and stored as
// digests, one per source, the newest replacing the previous one at once.
#include <string>

#include "credential/tokens.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

std::optional<std::string> StoreInternal::mintSourceCredential(const SourceCredential& kind, std::string_view project,
                                                               std::string_view name, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // The version bump comes first: agents' configuration polls compare it,
  // and it holds the project row, so mints of one project take turns.
  bumpProjectVersion(tx, project);
  // A missing source drops the transaction, version bump included.
  if (!tx.QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?", {project, name})) return std::nullopt;
  std::string token = std::string(kind.prefix) + tenant_id_ + "_" + credential::randomHex(24);
  const std::string digest = credential::hashToken(token);
  dialect::ExecResult res = tx.Exec(kind.replace, kind.restamp
                                                      ? std::vector<dialect::Value>{digest, now, project, name}
                                                      : std::vector<dialect::Value>{digest, project, name});
  if (res.rows_affected == 0) tx.Exec(kind.insert, {project, name, digest, now});
  tx.Commit();
  // Parked agent polls wake to the new version: the one holding the
  // retired token is refused at once instead of at the end of its wait.
  wake();
  return token;
}

const StoreInternal::SourceCredential StoreInternal::kAgentCredential{
    "vnp_",
    // The first mint's time is kept: it is when the source became an agent
    // source.
    "UPDATE source_agent_tokens SET token_sha256 = ? WHERE project = ? AND name = ?",
    "INSERT INTO source_agent_tokens (project, name, token_sha256, created_at) VALUES (?, ?, ?, ?)",
    false,
};

const StoreInternal::SourceCredential StoreInternal::kHeartbeatCredential{
    "vnh_",
    // The silence monitor counts a cron source's first expected run from
    // the latest mint, so every mint stamps it.
    "UPDATE source_heartbeat_tokens SET token_sha256 = ?, created_at = ? WHERE project = ? AND name = ?",
    "INSERT INTO source_heartbeat_tokens (project, name, token_sha256, created_at) VALUES (?, ?, ?, ?)",
    true,
};

std::optional<std::string> Store::MintAgentToken(std::string_view project, std::string_view name, std::int64_t now) {
  return internals().mintSourceCredential(StoreInternal::kAgentCredential, project, name, now);
}

std::optional<std::string> Store::MintHeartbeatToken(std::string_view project, std::string_view name,
                                                     std::int64_t now) {
  return internals().mintSourceCredential(StoreInternal::kHeartbeatCredential, project, name, now);
}

}  // namespace vn::store
