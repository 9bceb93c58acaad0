// Browser runs as the tenant store keeps them: one row per run (idempotent
// by its run ID), its artifacts listed only for the week the runner box
// keeps them, the month's metered run time, and the prune.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dialect/database.h"
#include "store/browser_runs.h"
#include "store/checks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "valid/record.h"

namespace vn::store {

// The ",omitempty" tag leaves "error" out of the JSON when it is empty; the run-list test shows
// the first step encoded without it.
const valid::Fields<BrowserStep>& BrowserStep::Describe() {
  static const valid::Fields<BrowserStep> fields{
      {&BrowserStep::Name, "name"},
      {&BrowserStep::Status, "status"},
      {&BrowserStep::MS, "ms"},
      {&BrowserStep::Error, "error,omitempty"},
  };
  return fields;
}

// None of these keys has omitempty, so a vital that was not reported still encodes, as null.
const valid::Fields<BrowserVitals>& BrowserVitals::Describe() {
  static const valid::Fields<BrowserVitals> fields{
      {&BrowserVitals::LCPMS, "lcp_ms"},
      {&BrowserVitals::CLS, "cls"},
      {&BrowserVitals::INPMS, "inp_ms"},
  };
  return fields;
}

const valid::Fields<BrowserArtifact>& BrowserArtifact::Describe() {
  static const valid::Fields<BrowserArtifact> fields{
      {&BrowserArtifact::Kind, "kind"},
      {&BrowserArtifact::Bytes, "bytes"},
      {&BrowserArtifact::SHA256, "sha256"},
  };
  return fields;
}

// The "-" tags keep ServerID and SealedEnv out of the JSON. With omitempty, a run that lists no
// artifacts encodes neither the expiry nor the storage key.
const valid::Fields<BrowserRun>& BrowserRun::Describe() {
  static const valid::Fields<BrowserRun> fields{
      {&BrowserRun::RunID, "run_id"},
      {&BrowserRun::Source, "source"},
      {&BrowserRun::ScriptVersion, "script_version"},
      {&BrowserRun::Status, "status"},
      {&BrowserRun::Trigger, "trigger"},
      {&BrowserRun::ReceivedAt, "received_at"},
      {&BrowserRun::DurationMS, "duration_ms"},
      {&BrowserRun::Steps, "steps"},
      {&BrowserRun::Vitals, "vitals"},
      {&BrowserRun::Artifacts, "artifacts"},
      {&BrowserRun::ArtifactsExpireAt, "artifacts_expire_at,omitempty"},
      {&BrowserRun::ArtifactsStorage, "artifacts_storage,omitempty"},
      {&BrowserRun::ServerID, "-"},
      {&BrowserRun::SealedEnv, "-"},
  };
  return fields;
}

// Any timeout of zero or below gives 60, for example 0 → 60, while 45 → 45.
std::int64_t BrowserRunBudgetSeconds(std::int64_t timeout_seconds) {
  return timeout_seconds > 0 ? timeout_seconds : 60;
}

namespace {

// The position of each column here is the index scanBrowserRun reads, 0 to 14. Adding or
// reordering a column means changing both places.
constexpr char kRunColumns[] =
    "run_id, source, server_id, script_version, status, received_at, duration_ms, steps_json, lcp_ms, cls, inp_ms, "
    "artifacts_json, artifacts_expire_at, run_trigger, sealed_env";

// A stored row as answered at `now`: the artifacts only while both their
// list and expiry are set and the expiry lies ahead.
BrowserRun scanBrowserRun(const dialect::Row& r, std::int64_t now) {
  BrowserRun run;
  run.RunID = r.Text(0);
  run.Source = r.Text(1);
  run.ServerID = r.Text(2);
  run.ScriptVersion = r.Int(3);
  run.Status = r.Text(4);
  run.ReceivedAt = r.Int(5);
  run.DurationMS = r.Int(6);
  valid::Decode(r.Text(7), run.Steps);
  run.Vitals = BrowserVitals{r.OptDouble(8), r.OptDouble(9), r.OptDouble(10)};
  const std::optional<std::string> artifacts = r.OptText(11);
  const std::optional<std::int64_t> expire = r.OptInt(12);
  // The window is strict. A run recorded at T with artifacts expires at T+604800, so a list at
  // T+604799 shows the artifacts and a list at T+604800 shows none. Outside the window,
  // ArtifactsExpireAt stays 0 and ArtifactsStorage stays empty.
  if (artifacts && expire && now < *expire) {
    valid::Decode(*artifacts, run.Artifacts);
    run.ArtifactsExpireAt = *expire;
    run.ArtifactsStorage = "runner_local";
  }
  run.Trigger = r.Text(13);
  run.SealedEnv = r.Int(14) != 0;
  return run;
}

}  // namespace

// The `now` argument is stored as received_at; run.ReceivedAt is not written. The expiry is set
// only when the run lists artifacts, so a run without them has both columns NULL and is never
// reported as expired.
bool Store::RecordBrowserRun(std::string_view project, std::string_view check, std::int64_t now,
                             const BrowserRun& run) {
  const std::string steps = base::EncodeJSON(valid::ToJSON(run.Steps), base::JsonForm::kStored);
  std::optional<std::string> artifacts;
  std::optional<std::int64_t> expire;
  if (!run.Artifacts.empty()) {
    artifacts = base::EncodeJSON(valid::ToJSON(run.Artifacts), base::JsonForm::kStored);
    expire = now + kBrowserArtifactSeconds;
  }
  std::optional<std::string> env_keys;
  if (std::optional<dialect::Row> r =
          db_->QueryOne("SELECT env_keys FROM checks WHERE project = ? AND name = ?", {project, check})) {
    env_keys = r->OptText(0);
  }
  // When the check is not found, env_keys stays absent; the test shows such a run is stored with
  // sealed_env 0.
  const bool sealed = !internal::parseEnvKeys(env_keys).empty();
  // An absent vital is written as NULL, so scanBrowserRun's OptDouble gives it back as absent.
  const auto opt = [](const std::optional<double>& v) { return v ? dialect::Value(*v) : dialect::Value(); };
  // A repeated run ID for the same project and check inserts nothing, so rows_affected is 0 and
  // the call returns false; the first record is kept as it was. An empty Trigger is stored as
  // "schedule".
  const dialect::ExecResult res = db_->Exec(
      "INSERT INTO browser_runs (project, check_name, run_id, source, server_id, script_version, status, "
      "received_at, duration_ms, steps_json, lcp_ms, cls, inp_ms, artifacts_json, artifacts_expire_at, "
      "run_trigger, sealed_env) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (project, check_name, run_id) DO NOTHING",
      {project, check, run.RunID, run.Source, run.ServerID, run.ScriptVersion, run.Status, now, run.DurationMS,
       steps, opt(run.Vitals.LCPMS), opt(run.Vitals.CLS), opt(run.Vitals.INPMS),
       artifacts ? dialect::Value(*artifacts) : dialect::Value(), expire ? dialect::Value(*expire) : dialect::Value(),
       run.Trigger.empty() ? std::string("schedule") : run.Trigger, sealed ? 1 : 0});
  return res.rows_affected == 1;
}

std::vector<BrowserRun> Store::ListBrowserRuns(std::string_view project, std::string_view check, std::int64_t limit,
                                               std::int64_t now) {
  std::vector<BrowserRun> out;
  // Newest first; runs received in the same second are ordered by run ID, descending. At most
  // `limit` rows are returned.
  for (const dialect::Row& r : db_->Query(std::string("SELECT ") + kRunColumns +
                                              " FROM browser_runs WHERE project = ? AND check_name = ? "
                                              "ORDER BY received_at DESC, run_id DESC LIMIT ?",
                                          {project, check, limit})) {
    out.push_back(scanBrowserRun(r, now));
  }
  return out;
}

BrowserRunArtifactFind Store::BrowserRunArtifact(std::string_view project, std::string_view check,
                                                 std::string_view run_id, std::string_view kind, std::int64_t now) {
  BrowserRunArtifactFind out;
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT run_id, server_id, sealed_env, artifacts_json, artifacts_expire_at FROM browser_runs "
      "WHERE project = ? AND check_name = ? AND run_id = ?",
      {project, check, run_id});
  // When no run matches, the result keeps its defaults: an empty RunID, Expired false and no
  // Artifact.
  if (!r) return out;
  out.Run.RunID = r->Text(0);
  out.Run.ServerID = r->Text(1);
  out.Run.SealedEnv = r->Int(2) != 0;
  const std::optional<std::string> artifacts = r->OptText(3);
  const std::optional<std::int64_t> expire = r->OptInt(4);
  // The expiry stays after the prune clears the list, so the run keeps
  // answering "expired" rather than "kept none".
  if (expire && (!artifacts || *expire <= now)) {
    out.Expired = true;
    return out;
  }
  // No list and no expiry means the run kept no artifacts, which is not the same as expired.
  if (!artifacts) return out;
  std::vector<BrowserArtifact> list;
  valid::Decode(*artifacts, list);
  // The first artifact of the asked kind is taken. If none matches, Artifact stays absent, while
  // Expired stays false.
  for (BrowserArtifact& a : list) {
    if (a.Kind == kind) {
      out.Artifact = std::move(a);
      break;
    }
  }
  return out;
}

std::int64_t Store::AddBrowserUsage(std::int64_t now, std::int64_t ms) {
  const std::string month = BrowserUsageMonth(now);
  // The database adds, so concurrent results of one tenant never lose time.
  db_->Exec(
      "INSERT INTO browser_usage (month, run_ms) VALUES (?, ?) "
      "ON CONFLICT (month) DO UPDATE SET run_ms = browser_usage.run_ms + excluded.run_ms",
      {month, std::max<std::int64_t>(ms, 0)});
  // The month's total is read back after the add, so 90000 and then 70000 return 90000 and then
  // 160000.
  return db_->QueryRow("SELECT run_ms FROM browser_usage WHERE month = ?", {month}).Int(0);
}

void Store::PruneBrowserRuns(std::int64_t now) {
  // The expiry column is kept after the list is cleared, so BrowserRunArtifact goes on reporting
  // Expired.
  db_->Exec("UPDATE browser_runs SET artifacts_json = NULL WHERE artifacts_json IS NOT NULL AND "
            "artifacts_expire_at <= ?",
            {now});
  // Deletion is strict. With now = T+2592001, the cutoff is T+1, so a run received at T is deleted
  // and one received at T+1 is kept.
  db_->Exec("DELETE FROM browser_runs WHERE received_at < ?", {now - kBrowserRunSeconds});
}

}  // namespace vn::store
