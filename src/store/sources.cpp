// Sources: creation under the per-project cap with a fresh ingest token,
// token rotation, the listing joined with the per-source state other
// features keep, the settings update and the single-placement flag.
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/read_scope.h"
#include "store/object_cap.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// The stored add-on list; NULL reads as none. Anything but a list of texts
// is a damaged row, reported rather than listed as empty.
std::vector<std::string> decodeAddons(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored) return out;
  base::JsonValue list = base::ParseJSONDocument(*stored);
  // A stored JSON null reads as no add-ons, the same as a NULL column.
  if (list.IsNull()) return out;
  if (list.kind() != base::JsonValue::Kind::kArray) {
    throw base::Wrapf(base::ErrJSONType, "source add-ons: want a list of names");
  }
  // One non-string element fails the whole list, so a damaged row never yields a partial add-on
  // list.
  for (const base::JsonValue& v : list.Items()) {
    if (v.kind() != base::JsonValue::Kind::kString) {
      throw base::Wrapf(base::ErrJSONType, "source add-ons: want a list of names");
    }
    out.emplace_back(v.Text());
  }
  return out;
}

}  // namespace

std::string Store::CreateSource(std::string_view project, std::string_view name, bool retain_logs,
                                std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // The version is bumped before the checks. A refused create throws before the commit, and the
  // tests see the version unchanged afterwards.
  internals().bumpProjectVersion(tx, project);
  // The tests show this cap at 200 sources. A full project raises a QuotaError naming
  // max_sources_per_project.
  sourcesPerProjectCap(project).check(tx);
  // This pre-check reports the usual duplicate. The unique-violation catch below covers a
  // concurrent create of the same name that gets past it.
  if (tx.QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?", {project, name})) throw ErrSourceExists;
  // Only the token's digest is written to the row. The plain token leaves this method once, as its
  // return value.
  std::string token = MintToken();
  try {
    tx.Exec("INSERT INTO sources (project, name, token_sha256, retain_logs, created_at) VALUES (?, ?, ?, ?, ?)",
            {project, name, credential::hashToken(token), retain_logs ? 1 : 0, now});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e)) throw ErrSourceExists;
    throw;
  }
  tx.Commit();
  return token;
}

std::optional<std::string> Store::RotateSourceToken(std::string_view project, std::string_view name) {
  dialect::Tx tx = db_->Begin();
  // Before the source row: a delete of the source holds the project row
  // while it waits for the source row.
  internals().lockProjectForBump(tx, project);
  // The token is minted before the source is known to exist. For a missing source it is dropped,
  // and the version is not bumped.
  std::string token = MintToken();
  dialect::ExecResult res = tx.Exec("UPDATE sources SET token_sha256 = ? WHERE project = ? AND name = ?",
                                    {credential::hashToken(token), project, name});
  if (res.rows_affected == 0) return std::nullopt;
  internals().bumpProjectVersion(tx, project);
  tx.Commit();
  return token;
}

std::vector<SourceInfo> Store::ListSources(std::string_view project) {
  // Each LEFT JOIN keeps sources that have no row in that side table. Those columns come back NULL
  // and become empty optionals below.
  dialect::Rows rows = dialect::ReadScope::On(*db_).Query(
      "SELECT s.name, s.retain_logs, s.created_at, s.single_placement, s.addons_json, s.agent_version, "
      "a.last_seen_at, k.acked_at, h.created_at, r.started_at_ms, r.last_duration_ms "
      "FROM sources s "
      "LEFT JOIN source_activity a ON a.project = s.project AND a.name = s.name "
      "LEFT JOIN source_monitoring_ack k ON k.project = s.project AND k.name = s.name "
      "LEFT JOIN source_heartbeat_tokens h ON h.project = s.project AND h.name = s.name "
      "LEFT JOIN source_heartbeat_runs r ON r.project = s.project AND r.name = s.name "
      "WHERE s.project = ? ORDER BY s.name",
      {project});
  std::vector<SourceInfo> out;
  out.reserve(rows.size());
  for (const dialect::Row& r : rows) {
    SourceInfo s;
    s.Name = r.Text(0);
    s.RetainLogs = r.Bool(1);
    s.CreatedAt = r.Int(2);
    s.SinglePlacement = r.Bool(3);
    s.Addons = decodeAddons(r.OptText(4));
    s.AgentVersion = r.OptText(5).value_or("");
    s.LastSeenAt = r.OptInt(6);
    s.MonitoringAckAt = r.OptInt(7);
    s.HeartbeatMintedAt = r.OptInt(8);
    // A heartbeat token that was minted while no report has yet been seen counts as pending. The
    // first source_activity row clears this flag.
    s.HeartbeatPending = s.HeartbeatMintedAt.has_value() && !s.LastSeenAt.has_value();
    // Run starts are stored in milliseconds and listed in seconds by truncating division:
    // 1700000000999 becomes 1700000000.
    if (std::optional<std::int64_t> started = r.OptInt(9)) s.HeartbeatStartedAt = *started / 1000;
    s.HeartbeatLastDurationMs = r.OptInt(10);
    out.push_back(std::move(s));
  }
  return out;
}

SourceUpdate Store::UpdateSource(std::string_view project, std::string_view name, bool retain_logs, bool acknowledge,
                                 std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // Before the source row, as for a rotation.
  internals().lockProjectForBump(tx, project);
  dialect::ExecResult res = tx.Exec("UPDATE sources SET retain_logs = ? WHERE project = ? AND name = ?",
                                    {retain_logs ? 1 : 0, project, name});
  // An unknown source returns Found and NewlyAcknowledged both false. This happens before the bump
  // and the commit, so nothing is written.
  if (res.rows_affected == 0) return {};
  SourceUpdate out{true, false};
  // Set only when this call inserted the acknowledgement row.
  if (acknowledge) out.NewlyAcknowledged = internals().ackSourceMonitoring(tx, project, name, now);
  internals().bumpProjectVersion(tx, project);
  tx.Commit();
  return out;
}

void Store::SetSourceSinglePlacement(std::string_view project, std::string_view name, bool on) {
  // Runs outside any transaction and bumps no project version. wake() then rouses parked agents so
  // they see the new placement.
  dialect::ExecResult res = db_->Exec("UPDATE sources SET single_placement = ? WHERE project = ? AND name = ?",
                                      {on ? 1 : 0, project, name});
  if (res.rows_affected == 0) throw ErrUnknownSource;
  internals().wake();
}

std::optional<std::int64_t> Store::SourceLastSeen(std::string_view project, std::string_view name) {
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT last_seen_at FROM source_activity WHERE project = ? AND name = ?", {project, name});
  // No activity row means the source has never reported.
  if (!r) return std::nullopt;
  return r->Int(0);
}

void Store::StampSourceCreator(std::string_view project, std::string_view name, std::string_view account_id) {
  // Fills only an empty creator. A creator already stamped is kept, and an unknown source changes
  // nothing.
  db_->Exec("UPDATE sources SET created_by = ? WHERE project = ? AND name = ? AND created_by = ''",
            {account_id, project, name});
}

std::map<std::string, std::int64_t> Store::OpenSecretFindingsBySource(std::string_view project) {
  std::map<std::string, std::int64_t> out;
  // Sources without open findings get no entry. Readers must treat a missing key as zero.
  for (const dialect::Row& r : dialect::ReadScope::On(*db_).Query(
           "SELECT source, COUNT(*) FROM secret_findings WHERE project = ? AND state = 'open' GROUP BY source",
           {project})) {
    out[r.Text(0)] = r.Int(1);
  }
  return out;
}

// Returns nullopt when the source has no log lines, because MIN over no rows is NULL.
std::optional<std::int64_t> Store::OldestLogLine(std::string_view project, std::string_view source) {
  // MIN over the (project, source, created_at) index reads one entry.
  return dialect::ReadScope::On(*db_)
      .QueryRow("SELECT MIN(created_at) FROM logs WHERE project = ? AND source = ?", {project, source})
      .OptInt(0);
}

}  // namespace vn::store
