// Check runs folded into history buckets and per-source state, the reads
// of both, and the prune of old buckets.
//
// Runs reach a tenant as many small requests (every agent posts each run),
// so they are written in groups: every run queued while one group is being
// written goes into the next group's one transaction and one durable
// commit, each run under a savepoint of its own so that a run that fails
// leaves nothing of itself and nothing of the others undone. A run that
// comes with its result's event (IngestCheckResult) rides in the ingest
// road's group instead, ahead of the event, so the result costs one
// durable commit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "dialect/rows.h"
#include "store/check_history.h"
#include "store/ingest_group.h"
#include "store/ingest_internal.h"
#include "store/ingest_writer.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

using base::JsonValue;

// One run on its way through a group: classified on the request's thread
// (the maintenance read), written by whichever request writes the group.
struct RunWork {
  const CheckRun* run = nullptr;
  bool maintenance = false;
  std::exception_ptr err;
};

const char* classColumn(const RunWork& w) {
  if (w.maintenance) return "maintenance";
  const std::string& s = w.run->Status;
  if (s == "up") return "up";
  if (s == "degraded") return "degraded";
  if (s == "down") return "down";
  return "errors";
}

void upsertBucket(dialect::Tx& tx, const RunWork& w, std::int64_t grain) {
  const CheckRun& run = *w.run;
  // A missing, negative or not-a-number latency counts as none.
  const bool counted = run.HasLatency && !std::isnan(run.LatencyMS) && run.LatencyMS >= 0 && std::isfinite(run.LatencyMS);
  const double latency = counted ? run.LatencyMS : 0;
  const std::int64_t start = run.At - (((run.At % grain) + grain) % grain);
  const std::string col = classColumn(w);
  auto one = [&col](const char* name) -> std::int64_t { return col == name ? 1 : 0; };
  tx.Exec(
      "INSERT INTO check_buckets (project, check_name, source, grain, bucket_start, runs, up, degraded, down, "
      "errors, maintenance, latency_sum, latency_count, latency_max) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (project, check_name, source, grain, bucket_start) DO UPDATE SET "
      "runs = check_buckets.runs + excluded.runs, up = check_buckets.up + excluded.up, "
      "degraded = check_buckets.degraded + excluded.degraded, down = check_buckets.down + excluded.down, "
      "errors = check_buckets.errors + excluded.errors, "
      "maintenance = check_buckets.maintenance + excluded.maintenance, "
      "latency_sum = check_buckets.latency_sum + excluded.latency_sum, "
      "latency_count = check_buckets.latency_count + excluded.latency_count, "
      "latency_max = CASE WHEN excluded.latency_max > check_buckets.latency_max THEN excluded.latency_max "
      "ELSE check_buckets.latency_max END",
      {run.Project, run.Check, run.Source, grain, start, one("up"), one("degraded"), one("down"), one("errors"),
       one("maintenance"), latency, std::int64_t{counted ? 1 : 0}, latency});
}

void upsertState(dialect::Tx& tx, const CheckRun& run) {
  dialect::Value last_result;  // NULL: none
  if (run.LastResult) last_result = dialect::Value(base::EncodeJSON(CheckLastResultJSON(*run.LastResult), base::JsonForm::kStored));
  // A run older than the stored one still counts in the buckets, but the
  // state only ever moves forward in time.
  tx.Exec(
      "INSERT INTO check_state (project, check_name, source, status, since, last_run, consecutive, reason, "
      "last_result) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?) "
      "ON CONFLICT (project, check_name, source) DO UPDATE SET "
      "since = CASE WHEN check_state.status = excluded.status THEN check_state.since ELSE excluded.since END, "
      "consecutive = CASE WHEN check_state.status = excluded.status THEN check_state.consecutive + 1 ELSE 1 END, "
      "status = excluded.status, last_run = excluded.last_run, reason = excluded.reason, "
      "last_result = excluded.last_result "
      "WHERE excluded.last_run >= check_state.last_run",
      {run.Project, run.Check, run.Source, run.Status, run.At, run.At, run.Reason, last_result});
}

void writeRun(dialect::Tx& tx, RunWork& w) {
  // The hourly row is written only after the 5-minute one, and the state
  // last, as a run that stops half-way would leave them.
  upsertBucket(tx, w, kCheckGrainShort);
  upsertBucket(tx, w, kCheckGrainLong);
  upsertState(tx, *w.run);
}

CheckLastResult readLastResult(std::string_view text) {
  JsonValue v = base::ParseJSONDocument(text);
  if (v.kind() != JsonValue::Kind::kObject) throw base::Wrap(base::ErrJSONType, "stored check last result");
  CheckLastResult out;
  if (const JsonValue* d = v.Find("detail"); d != nullptr && d->kind() == JsonValue::Kind::kString) {
    out.Detail = std::string(d->Text());
  }
  if (const JsonValue* k = v.Find("keys"); k != nullptr && k->kind() == JsonValue::Kind::kObject) {
    for (const JsonValue::Member& m : k->Members()) {
      if (m.Value().kind() == JsonValue::Kind::kString) out.Keys[std::string(m.Key())] = std::string(m.Value().Text());
    }
  }
  return out;
}

CheckBucket bucketOf(const dialect::Row& r) {
  CheckBucket b;
  b.Runs = r.OptInt(1).value_or(0);
  b.Up = r.OptInt(2).value_or(0);
  b.Degraded = r.OptInt(3).value_or(0);
  b.Down = r.OptInt(4).value_or(0);
  b.Errors = r.OptInt(5).value_or(0);
  b.Maintenance = r.OptInt(6).value_or(0);
  b.LatencySum = r.OptDouble(7).value_or(0);
  b.LatencyCount = r.OptInt(8).value_or(0);
  b.LatencyMax = r.OptDouble(9).value_or(0);
  return b;
}

// The sums of the bucket rows of one grain in [from, to), keyed by
// `key_column` (bucket_start or source); an empty source list means every
// source.
dialect::Rows checkBucketsQuery(dialect::Executor& db, std::string_view key_column, std::string_view project,
                                std::string_view check, const std::vector<std::string>& sources, std::int64_t grain,
                                std::int64_t from, std::int64_t to) {
  std::string sql = "SELECT " + std::string(key_column) +
                    ", CAST(SUM(runs) AS BIGINT), CAST(SUM(up) AS BIGINT), CAST(SUM(degraded) AS BIGINT), "
                    "CAST(SUM(down) AS BIGINT), CAST(SUM(errors) AS BIGINT), CAST(SUM(maintenance) AS BIGINT), "
                    "SUM(latency_sum), CAST(SUM(latency_count) AS BIGINT), MAX(latency_max) FROM check_buckets "
                    "WHERE project = ? AND check_name = ? AND grain = ? AND bucket_start >= ? AND bucket_start < ?";
  std::vector<dialect::Value> args{dialect::Value(project), dialect::Value(check), dialect::Value(grain),
                                   dialect::Value(from), dialect::Value(to)};
  if (!sources.empty()) {
    sql += " AND source IN (" + dialect::Placeholders(sources.size()) + ")";
    args.insert(args.end(), sources.begin(), sources.end());
  }
  sql += " GROUP BY " + std::string(key_column) + " ORDER BY " + std::string(key_column);
  return db.Query(sql, args);
}

}  // namespace

void AddCheckBucket(CheckBucket& into, const CheckBucket& b) {
  into.Runs += b.Runs;
  into.Up += b.Up;
  into.Degraded += b.Degraded;
  into.Down += b.Down;
  into.Errors += b.Errors;
  into.Maintenance += b.Maintenance;
  into.LatencySum += b.LatencySum;
  into.LatencyCount += b.LatencyCount;
  into.LatencyMax = std::max(into.LatencyMax, b.LatencyMax);
}

JsonValue CheckLastResultJSON(const CheckLastResult& r) {
  JsonValue keys = JsonValue::Map();
  for (const auto& [k, v] : r.Keys) keys.Add(k, JsonValue::String(v));
  JsonValue out = JsonValue::Object();
  out.Add("detail", JsonValue::String(r.Detail));
  out.Add("keys", std::move(keys));
  return out;
}

JsonValue CheckSourceStateJSON(const CheckSourceState& s) {
  JsonValue out = JsonValue::Object();
  out.Add("source", JsonValue::String(s.Source));
  out.Add("status", JsonValue::String(s.Status));
  out.Add("since", JsonValue::Int(s.Since));
  out.Add("last_run", JsonValue::Int(s.LastRun));
  out.Add("consecutive", JsonValue::Int(s.Consecutive));
  if (!s.Reason.empty()) out.Add("reason", JsonValue::String(s.Reason));
  if (s.LastResult) out.Add("last_result", CheckLastResultJSON(*s.LastResult));
  return out;
}

void Store::RecordCheckRun(const CheckRun& run) {
  // Read before the group: the writer then spends its time on writes only.
  RunWork work{&run, checkRunInMaintenance(run.Project, run.Check, run.Source, run.At), nullptr};
  internal::IngestTicket ticket;
  ticket.size = 1;
  ticket.work = &work;
  check_run_writer_->Run(ticket, [this](std::span<internal::IngestTicket* const> group) {
    dialect::Tx tx = db_->Begin();
    for (internal::IngestTicket* t : group) {
      auto& w = *static_cast<RunWork*>(t->work);
      if (group.size() == 1) {
        // Alone: no savepoint is needed, the transaction is the run's own.
        writeRun(tx, w);
        continue;
      }
      tx.Exec("SAVEPOINT check_run");
      try {
        writeRun(tx, w);
        tx.Exec("RELEASE SAVEPOINT check_run");
      } catch (const base::Error&) {
        w.err = std::current_exception();
        tx.Exec("ROLLBACK TO SAVEPOINT check_run");
        tx.Exec("RELEASE SAVEPOINT check_run");
      }
    }
    tx.Commit();
  });
  if (ticket.group_error) std::rethrow_exception(ticket.group_error);
  if (work.err) std::rethrow_exception(work.err);
}

CheckResultOutcome Store::IngestCheckResult(const CheckRun* run, const SourceIdentity& source,
                                            const IngestItem& event, std::int64_t now) {
  CheckResultOutcome out;
  internal::GroupedCheckRun grouped;
  if (run != nullptr) {
    // Read before the group, as RecordCheckRun does; a failed read costs
    // the run only.
    try {
      grouped.maintenance = checkRunInMaintenance(run->Project, run->Check, run->Source, run->At);
      grouped.run = run;
    } catch (const base::Error&) {
      out.RunErr = std::current_exception();
    }
  }
  internal::BlockReadTicket reading(internal::blockReadGate());
  internal::IngestWork work = internals().prepareIngest(source, std::span(&event, 1), now);
  work.check_run = &grouped;
  internal::IngestTicket ticket;
  ticket.size = 1;
  ticket.work = &work;
  ingest_writer_->Run(ticket,
                      [this](std::span<internal::IngestTicket* const> group) { internals().writeIngestGroup(group); });
  if (ticket.group_error) std::rethrow_exception(ticket.group_error);
  out.Event = std::move(work.outcomes.front());
  if (grouped.run_err) out.RunErr = grouped.run_err;
  out.RecoveryErr = grouped.recovery_err;
  out.Recovered = grouped.recovered;
  return out;
}

bool StoreInternal::writeGroupedCheckRun(dialect::Tx& tx, internal::IngestGroup& g, internal::IngestWork& work) {
  internal::GroupedCheckRun& c = *work.check_run;
  if (c.run == nullptr) return false;
  RunWork w{c.run, c.maintenance, nullptr};
  tx.Exec("SAVEPOINT check_run");
  try {
    writeRun(tx, w);
    tx.Exec("RELEASE SAVEPOINT check_run");
  } catch (const base::Error&) {
    c.run_err = std::current_exception();
    tx.Exec("ROLLBACK TO SAVEPOINT check_run");
    tx.Exec("RELEASE SAVEPOINT check_run");
    return false;
  }
  if (c.run->Status != "up" && c.run->Status != "degraded") return false;
  return recoverCheckInGroup(tx, g, *work.rules, c);
}

std::vector<CheckBucket> Store::CheckBuckets(std::string_view project, std::string_view check,
                                             const std::vector<std::string>& sources, std::int64_t grain,
                                             std::int64_t from, std::int64_t to) {
  std::vector<CheckBucket> out;
  // History over a range: a long read, on a reader beside the writer.
  dialect::ReadTx read = db_->BeginRead();
  for (const dialect::Row& r : checkBucketsQuery(read, "bucket_start", project, check, sources, grain, from, to)) {
    CheckBucket b = bucketOf(r);
    b.Start = r.Int(0);
    out.push_back(b);
  }
  return out;
}

std::map<std::string, CheckBucket> Store::CheckSourceTotals(std::string_view project, std::string_view check,
                                                            const std::vector<std::string>& sources,
                                                            std::int64_t grain, std::int64_t from, std::int64_t to) {
  std::map<std::string, CheckBucket> out;
  dialect::ReadTx read = db_->BeginRead();
  for (const dialect::Row& r : checkBucketsQuery(read, "source", project, check, sources, grain, from, to)) {
    out[r.Text(0)] = bucketOf(r);
  }
  return out;
}

std::vector<CheckSourceState> Store::CheckStates(std::string_view project, std::string_view check) {
  std::vector<CheckSourceState> out;
  for (const dialect::Row& r :
       db_->Query("SELECT source, status, since, last_run, consecutive, reason, last_result FROM check_state "
                  "WHERE project = ? AND check_name = ? ORDER BY source",
                  {project, check})) {
    CheckSourceState s;
    s.Source = r.Text(0);
    s.Status = r.Text(1);
    s.Since = r.Int(2);
    s.LastRun = r.Int(3);
    s.Consecutive = r.Int(4);
    s.Reason = r.OptText(5).value_or("");
    if (std::optional<std::string> lr = r.OptText(6)) s.LastResult = readLastResult(*lr);
    out.push_back(std::move(s));
  }
  return out;
}

void Store::PruneCheckHistory(std::int64_t now) {
  db_->Exec("DELETE FROM check_buckets WHERE grain = ? AND bucket_start < ?",
            {kCheckGrainShort, now - kCheckShortRetentionSeconds});
  db_->Exec("DELETE FROM check_buckets WHERE grain = ? AND bucket_start < ?",
            {kCheckGrainLong, now - kCheckLongRetentionSeconds});
  PruneBrowserRuns(now);
}

}  // namespace vn::store
