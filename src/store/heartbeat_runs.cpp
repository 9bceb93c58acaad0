// Heartbeat run timing: a "start" ping opens a run of the source, the next
// "ok" or "fail" ping closes it and keeps its duration. One row per source;
// these writes run outside the ingest transaction, as single statements.
#include <algorithm>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"

namespace vn::store {
namespace {

constexpr char kMoveStart[] = "UPDATE source_heartbeat_runs SET started_at_ms = ? WHERE project = ? AND name = ?";

}  // namespace

void Store::StartHeartbeatRun(const SourceIdentity& source, std::int64_t now_ms) {
  if (db_->Exec(kMoveStart, {now_ms, source.Project, source.Name}).rows_affected > 0) return;
  try {
    // Through the source row, so that a source deleted since its token was
    // read gets no run row left behind.
    db_->Exec(
        "INSERT INTO source_heartbeat_runs (project, name, started_at_ms) "
        "SELECT project, name, ? FROM sources WHERE project = ? AND name = ?",
        {now_ms, source.Project, source.Name});
  } catch (const base::Error& e) {
    if (!dialect_->IsUniqueViolation(&e)) throw;
    // A concurrent first start inserted the row: this later start moves it.
    db_->Exec(kMoveStart, {now_ms, source.Project, source.Name});
  }
}

std::optional<std::int64_t> Store::HeartbeatRunStart(const SourceIdentity& source) {
  std::optional<dialect::Row> row = db_->QueryOne(
      "SELECT started_at_ms FROM source_heartbeat_runs WHERE project = ? AND name = ?", {source.Project, source.Name});
  if (!row) return std::nullopt;
  return row->OptInt(0);
}

void Store::FinishHeartbeatRun(const SourceIdentity& source, std::int64_t start_ms, std::int64_t duration_ms) {
  // Matching the start that was read keeps a newer run (a start ping that
  // arrived meanwhile) in progress.
  db_->Exec(
      "UPDATE source_heartbeat_runs SET started_at_ms = NULL, last_duration_ms = ? "
      "WHERE project = ? AND name = ? AND started_at_ms = ?",
      {std::max<std::int64_t>(duration_ms, 0), source.Project, source.Name, start_ms});
}

}  // namespace vn::store
