// The relay configuration: the tenant's relay URL and secret, the reserved
// relay row every project holds while a relay is configured, and the proof
// that a pairing receipt was handed out by this box.
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/endpoints.h"
#include "store/endpoints_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

static_assert(kPairProofLabel.size() == 25 && kPairProofLabel.back() == '\n');

std::string PairVerifyProof(std::string_view relay_secret, std::string_view receipt) {
  std::string message(kPairProofLabel);
  message.append(receipt);
  return base::HexEncode(base::HmacSha256(relay_secret, message));
}

void Store::SetRelayConfig(std::string_view url, std::string_view secret, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // Project creation takes the same lock: a project made meanwhile exists
  // before the walk below, or inherits the new configuration after it.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  const std::string sealed = internals().sealBound("relay_config", "1", "secret", secret);
  tx.Exec(
      "INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET url = excluded.url, secret = excluded.secret, updated_at = excluded.updated_at",
      {url, sealed, now});
  for (const dialect::Row& r : tx.Query("SELECT name FROM projects")) {
    internals().upsertRelayEndpoint(tx, r.Text(0), url, secret, now);
  }
  tx.Commit();
}

std::optional<std::string> Store::RelayConfigured() {
  std::optional<dialect::Row> r = db_->QueryOne("SELECT url FROM relay_config WHERE id = 1");
  if (!r) return std::nullopt;
  return r->Text(0);
}

std::vector<RelayEndpoint> Store::RelayEndpoints() {
  std::vector<dialect::Value> args(relayRowArgs().begin(), relayRowArgs().end());
  dialect::Rows rows = db_->Query(
      "SELECT p.name, e.url, e.enabled, e.last_error, e.consecutive_failures, e.failing_since FROM projects p "
      "LEFT JOIN webhook_endpoints e ON e.project = p.name AND e.type = ? AND e.name = ? ORDER BY p.name, e.id",
      args);
  std::vector<RelayEndpoint> out;
  for (const dialect::Row& r : rows) {
    // One entry per project, should a project ever hold two reserved rows.
    if (!out.empty() && out.back().Project == r.Text(0)) continue;
    RelayEndpoint e;
    e.Project = r.Text(0);
    if (!r.IsNull(1)) {
      e.URL = r.Text(1);
      e.Enabled = r.Int(2) == 1;
      e.LastError = r.OptText(3).value_or("");
      e.ConsecutiveFailures = r.Int(4);
      // The start of a streak outlives it (the recovery's log line names
      // it): it is only read while the row fails.
      if (e.ConsecutiveFailures > 0) e.FailingSince = r.OptInt(5).value_or(0);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> Store::RelayProof(std::string_view receipt) {
  std::optional<dialect::Row> r = db_->QueryOne("SELECT secret FROM relay_config WHERE id = 1");
  if (!r) return std::nullopt;
  return PairVerifyProof(internals().openBound("relay_config", "1", "secret", r->Text(0)), receipt);
}

void StoreInternal::reviveRelayRows() {
  // No route or operation switches the relay's row off, and the worker no
  // longer does: a switched-off row was stopped by the failure streak of an
  // older build (or by one still running against the same database), and
  // would otherwise wait for a person to configure the relay again while
  // every alert raised meanwhile went unqueued. It comes back as a new
  // configuration would bring it back.
  std::vector<dialect::Value> args(relayRowArgs().begin(), relayRowArgs().end());
  db_->Exec("UPDATE webhook_endpoints SET enabled = 1, consecutive_failures = 0, last_error = NULL, "
            "last_error_at = NULL WHERE enabled = 0 AND type = ? AND name = ?",
            args);
}

void StoreInternal::inheritRelayEndpoint(dialect::Tx& tx, std::string_view project, std::int64_t now) {
  std::optional<dialect::Row> r = tx.QueryOne("SELECT url, secret FROM relay_config WHERE id = 1");
  if (!r) return;
  const std::string secret = openBound("relay_config", "1", "secret", r->Text(1));
  upsertRelayEndpoint(tx, project, r->Text(0), secret, now);
}

void StoreInternal::upsertRelayEndpoint(dialect::Tx& tx, std::string_view project, std::string_view url,
                                        std::string_view secret, std::int64_t now) {
  dialect::Rows rows = tx.Query("SELECT id FROM webhook_endpoints WHERE project = ? AND type = ? AND name = ?",
                                {project, relayRowArgs()[0], relayRowArgs()[1]});
  for (const dialect::Row& r : rows) {
    const std::string id = r.Text(0);
    // A reconfiguration brings back a row the worker switched off.
    tx.Exec(
        "UPDATE webhook_endpoints SET url = ?, secret = ?, enabled = 1, last_error = NULL, last_error_at = NULL, "
        "consecutive_failures = 0 WHERE id = ?",
        {url, sealBound("webhook_endpoints", id, "secret", secret), id});
  }
  if (!rows.empty()) return;
  // The relay row is the configuration's, not the project's: the
  // per-project endpoint cap does not apply to it.
  const std::string id = credential::randomHex(16);
  tx.Exec(
      "INSERT INTO webhook_endpoints (id, project, type, name, url, secret, enabled, event_filter, "
      "consecutive_failures, created_at) VALUES (?, ?, ?, ?, ?, ?, 1, '', 0, ?)",
      {id, project, relayRowArgs()[0], relayRowArgs()[1], url, sealBound("webhook_endpoints", id, "secret", secret),
       now});
}

}  // namespace vn::store
