// The checks of a project: reads, the one write transaction behind create
// and update, deletion, the owned alert rule, the selection of the checks one
// agent source runs, and the reads source deletion and placement lean on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "config/check_registry.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "obs/registry.h"
#include "store/checks.h"
#include "store/checks_internal.h"
#include "store/rules.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Thrown by a create when the project already has a check of that name, whether the read before
// the insert finds it or the insert hits the engine's unique violation.
const base::Error ErrCheckExists = base::Error::Sentinel("store: check already exists");

namespace {

// "store: unknown check": an update addressed a check that does not exist.
// Never leaves the store: the update variants answer it as not found.
const base::Error errCheckMissing = base::Error::Sentinel("store: unknown check");

using base::JsonValue;

// The columns every full read selects, in the order mapRow reads them.
constexpr char kCheckColumns[] =
    "c.name, c.addon, c.params_json, c.interval_seconds, c.timeout_seconds, c.sources_json, c.alert_rule, "
    "c.enabled, c.created_at, c.updated_at, c.env_keys, c.placement_note, "
    "(SELECT MAX(v.version) FROM browser_script_versions v WHERE v.project = c.project AND v.check_name = c.name)";

// Reads the columns in the order kCheckColumns selects them. A NULL alert_rule becomes "", which
// fillAlertIf and CheckInfoJSON both treat as no owned rule. A check with no script versions gets
// NULL from MAX, which becomes a ScriptVersion of 0 and is left out of the JSON. Stored params or
// sources that do not decode throw out of this function.
CheckInfo mapRow(const dialect::Row& row) {
  CheckInfo c;
  c.name = row.Text(0);
  c.addon = row.Text(1);
  c.with = internal::decodeCheckParams(row.Text(2));
  c.interval_seconds = row.Int(3);
  c.timeout_seconds = row.Int(4);
  c.sources = internal::decodeCheckSources(row.Text(5));
  c.AlertRule = row.OptText(6).value_or("");
  c.enabled = row.Int(7) != 0;
  c.CreatedAt = row.Int(8);
  c.UpdatedAt = row.Int(9);
  c.EnvKeys = internal::parseEnvKeys(row.OptText(10));
  c.placement_note = row.Text(11);
  c.ScriptVersion = row.OptInt(12).value_or(0);
  return c;
}

// alert_if is not a column: it is the owned rule's threshold.
void fillAlertIf(Store& st, std::string_view project, CheckInfo& c) {
  if (c.AlertRule.empty()) return;
  std::optional<RuleInfo> rule = st.GetRule(project, c.AlertRule);
  // A rule with no fire_after leaves alert_if unset, just as a check with no rule does.
  if (rule && rule->fire_after) c.alert_if = config::AlertIf{rule->fire_after->count};
}

// An addon the registry does not know is treated as neither local-only nor single-placement.
bool localOnlyKind(std::string_view addon) {
  const config::AddonSpec* spec = config::FindAddon(addon);
  return spec != nullptr && spec->local_only;
}

bool singlePlacementKind(std::string_view addon) {
  const config::AddonSpec* spec = config::FindAddon(addon);
  return spec != nullptr && spec->placement == config::PlacementSingle;
}

std::string encodeSources(const std::vector<std::string>& sources) {
  JsonValue list = JsonValue::Array();
  for (const std::string& s : sources) list.Push(JsonValue::String(s));
  return base::EncodeJSON(list, base::JsonForm::kStored);
}

std::string encodeParams(const config::CheckParams& with) {
  return base::EncodeJSON(valid::ToJSON(with), base::JsonForm::kStored);
}

const obs::Counter& envOpenFailures() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_check_env_open_failures_total",
      "Checks left out of an agent's assignments because their sealed environment does not open.");
  return counter;
}

// Every poll of every agent meets the same broken check: one line a minute
// is enough to find it.
bool envFailureLogDue() {
  // log_after is shared by every caller across all threads. When several callers pass the due time
  // at once, the compare-exchange lets only one of them return true and move the due time 60
  // seconds on. The first call always logs, because log_after starts at 0. The steady clock is
  // used, so changes to the wall clock do not shift the minute.
  static std::atomic<std::int64_t> log_after{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t due = log_after.load();
  return now >= due && log_after.compare_exchange_strong(due, now + 60);
}

// The owned rule brought in step with the check; answers the detached rule.
std::string syncAlertRule(StoreInternal& st, dialect::Tx& tx, std::string_view project, std::int64_t now,
                          const config::Check& check, const std::string& prior_rule) {
  // When alert_if is absent, a prior rule is only unlinked: its column is set to NULL, its rule
  // row is left as it is, and its name is returned to the caller.
  if (!check.alert_if) {
    if (prior_rule.empty()) return "";
    tx.Exec("UPDATE checks SET alert_rule = NULL WHERE project = ? AND name = ?", {project, check.name});
    return prior_rule;
  }
  const std::int64_t named = static_cast<std::int64_t>(check.sources.size());
  // For example, a single-placement addon naming three sources has one vantage point, so a
  // down_from of 2 is refused with "2 vantage points requested, 3 named".
  const std::int64_t vantage = singlePlacementKind(check.addon) ? 1 : named;
  if (check.alert_if->down_from > vantage) {
    // The sentence counts the sources named, which is what the member sees
    // and edits, even where placement narrows the vantage points to one.
    throw RefError({fmt::format("alert_if.down_from: {} vantage points requested, {} named",
                                check.alert_if->down_from, named)});
  }
  // A check that already owns a rule keeps that rule's name; only a check without one gets the
  // name AlertRuleName derives.
  const std::string rule_name = prior_rule.empty() ? config::AlertRuleName(check) : prior_rule;
  std::optional<config::Rule> stored;
  if (std::optional<dialect::Row> r = tx.QueryOne("SELECT definition_json FROM rules WHERE project = ? AND name = ?",
                                                  {project, rule_name})) {
    stored = decodeStoredRule(r->Text(0), rule_name);
  }
  config::Rule rule = config::ComposeAlertRule(check, stored ? &*stored : nullptr);
  rule.name = rule_name;
  // The rule is created when no stored definition was found and updated otherwise;
  // ComposeAlertRule starts from the stored definition when there is one.
  st.writeRuleInTx(tx, project, now, !stored.has_value(), rule);
  tx.Exec("UPDATE checks SET alert_rule = ? WHERE project = ? AND name = ?", {rule_name, project, check.name});
  return "";
}

// The one path behind create and update. It runs in this order: take the locks, bump the version,
// read the prior row, materialise fleet sources, test that the sources exist, carry the env over,
// admit the quota, write the row, then the env, the script version and the owned rule. After that
// it commits and wakes the store. Any throw escapes before Commit is reached. It returns the name
// of a detached rule, or "".
std::string writeCheck(StoreInternal& st, std::string_view project, const std::vector<FleetSource>& fleet,
                       std::int64_t now, const config::Check& sent, bool create) {
  // Work on a copy, because carryCheckEnv changes the check.
  config::Check check = sent;
  dialect::Tx tx = st.DB().Begin();
  // Every check writer takes the project row and then the sequence row, so
  // two writes anywhere in the tenant are serialised and each sees the
  // other's committed check in its count and budget.
  st.lockProject(tx, project);
  st.Dialect().LockRow(tx, "seq", "id", dialect::Value(std::int64_t{1}));
  st.bumpProjectVersion(tx, project);

  internal::StoredCheck prior;
  if (!create) {
    std::optional<dialect::Row> r = tx.QueryOne(
        "SELECT alert_rule, addon, params_json, env_keys, sources_json FROM checks WHERE project = ? AND name = ?",
        {project, check.name});
    // For an update, a missing check is detected here; UpdateCheckWith turns this sentinel into a
    // not-found answer.
    if (!r) throw errCheckMissing;
    prior = {r->OptText(0), r->OptText(1), r->OptText(2), r->OptText(3), r->OptText(4)};
  }

  // Runs before the existence test below, which reads the sources table in this same transaction.
  internal::materialiseFleetSources(st, tx, project, fleet, now);

  // Every unknown source is gathered first, so a check naming "x" and "y" gets one RefError
  // listing both problems.
  std::vector<std::string> problems;
  for (const std::string& source : check.sources) {
    if (!tx.QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?", {project, source})) {
      problems.push_back("unknown source " + base::Quote(source));
    }
  }
  if (!problems.empty()) throw RefError(std::move(problems));

  internal::carryCheckEnv(prior, check);
  // The quota is asked only after both locks are held, so its count and budget include every other
  // committed check of the tenant.
  internal::admitCheckQuota(st, tx, project, create, check);

  const std::int64_t timeout = config::EffectiveTimeoutSeconds(check);
  const std::string params = encodeParams(check.with);
  const std::string sources = encodeSources(check.sources);
  const std::int64_t enabled = config::IsEnabled(check) ? 1 : 0;
  // The read catches the usual duplicate. The catch maps the engine's unique violation on the
  // insert to the same sentinel and rethrows any other error.
  if (create) {
    if (tx.QueryOne("SELECT 1 FROM checks WHERE project = ? AND name = ?", {project, check.name})) {
      throw ErrCheckExists;
    }
    try {
      tx.Exec(
          "INSERT INTO checks (project, name, addon, params_json, interval_seconds, timeout_seconds, sources_json, "
          "enabled, created_at, updated_at, placement_note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {project, check.name, check.addon, params, check.interval_seconds, timeout, sources, enabled, now, now,
           check.placement_note});
    } catch (const base::Error& e) {
      if (st.Dialect().IsUniqueViolation(&e)) throw ErrCheckExists;
      throw;
    }
  } else if (tx.Exec("UPDATE checks SET addon = ?, params_json = ?, interval_seconds = ?, timeout_seconds = ?, "
                     "sources_json = ?, enabled = ?, updated_at = ?, placement_note = ? "
                     "WHERE project = ? AND name = ?",
                     {check.addon, params, check.interval_seconds, timeout, sources, enabled, now,
                      check.placement_note, project, check.name})
                 .rows_affected == 0) {
    throw errCheckMissing;
  }
  internal::writeCheckEnv(st, tx, project, check);
  internal::recordScriptVersion(st, tx, project, now, check);
  // The rule is synced last, because it writes alert_rule on the check row that now exists.
  std::string detached = syncAlertRule(st, tx, project, now, check, prior.alert_rule.value_or(""));
  tx.Commit();
  // Waking happens only after the commit, so the woken work sees the new row.
  st.wake();
  return detached;
}

}  // namespace

const valid::Fields<CheckPause>& CheckPause::Describe() {
  static const valid::Fields<CheckPause> fields{
      {&CheckPause::reason, "reason"},
      {&CheckPause::message, "message"},
      {&CheckPause::resumes_at, "resumes_at"},
  };
  return fields;
}

// Serialises a check for answers. When env is present, the object is rebuilt member by member
// without it. created_at and updated_at are always added; alert_rule, env_keys, script_version and
// paused are added only when they are non-empty, non-zero or present.
base::JsonValue CheckInfoJSON(const CheckInfo& info) {
  JsonValue out = valid::ToJSON(static_cast<const config::Check&>(info));
  // Env values are never answered, not even to the member who sent them.
  if (out.Find("env") != nullptr) {
    JsonValue copy = JsonValue::Object();
    for (const JsonValue::Member& m : out.Members()) {
      if (m.Key() != "env") copy.Add(m.Key(), m.Value());
    }
    out = std::move(copy);
  }
  if (!info.AlertRule.empty()) out.Add("alert_rule", JsonValue::String(info.AlertRule));
  out.Add("created_at", JsonValue::Int(info.CreatedAt));
  out.Add("updated_at", JsonValue::Int(info.UpdatedAt));
  if (!info.EnvKeys.empty()) out.Add("env_keys", valid::ToJSON(info.EnvKeys));
  if (info.ScriptVersion != 0) out.Add("script_version", JsonValue::Int(info.ScriptVersion));
  if (info.Paused) out.Add("paused", valid::ToJSON(*info.Paused));
  return out;
}

// Takes the names by value and sorts that copy, so the caller's vector is left unchanged: {"b",
// "a"} gives "a, b".
std::string joinNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

// Checks come back in name order; alert_if is filled in for each one after the loop.
std::vector<CheckInfo> Store::ListChecks(std::string_view project) {
  std::vector<CheckInfo> out;
  for (const dialect::Row& row : db_->Query(std::string("SELECT ") + kCheckColumns +
                                                " FROM checks c WHERE c.project = ? ORDER BY c.name",
                                            {project})) {
    out.push_back(mapRow(row));
  }
  // Only now, with the rows read whole: a SQLite store has one connection
  // and runs no second statement while a result set is open.
  for (CheckInfo& c : out) fillAlertIf(*this, project, c);
  return out;
}

// A failed read is logged and answered as nullopt, so a caller cannot tell it apart from a check
// that does not exist.
std::optional<CheckInfo> Store::GetCheck(std::string_view project, std::string_view name) {
  try {
    std::optional<dialect::Row> row = db_->QueryOne(
        std::string("SELECT ") + kCheckColumns + " FROM checks c WHERE c.project = ? AND c.name = ?",
        {project, name});
    if (!row) return std::nullopt;
    CheckInfo c = mapRow(*row);
    fillAlertIf(*this, project, c);
    return c;
  } catch (const base::Error& e) {
    base::Log("tenant {}: read check {}/{}: {}", tenant_id_, base::LogQuote(project), base::LogQuote(name),
              e.what());
    return std::nullopt;
  }
}

void Store::CreateCheckWith(std::string_view project, const std::vector<FleetSource>& fleet, std::int64_t now,
                            const config::Check& check) {
  writeCheck(internals(), project, fleet, now, check, /*create=*/true);
}

// The same as CreateCheckWith, with no fleet sources passed.
void Store::CreateCheck(std::string_view project, std::int64_t now, const config::Check& check) {
  CreateCheckWith(project, {}, now, check);
}

CheckChange Store::UpdateCheckWith(std::string_view project, const std::vector<FleetSource>& fleet, std::int64_t now,
                                   const config::Check& check) {
  try {
    return CheckChange{true, writeCheck(internals(), project, fleet, now, check, /*create=*/false)};
  } catch (const base::Error& e) {
    // Only the missing-check sentinel becomes a default CheckChange; quota, reference and other
    // errors propagate to the caller.
    if (e.Is(errCheckMissing)) return CheckChange{};
    throw;
  }
}

CheckChange Store::UpdateCheck(std::string_view project, std::int64_t now, const config::Check& check) {
  return UpdateCheckWith(project, {}, now, check);
}

// Unlike writeCheck, this takes no sequence-row lock. A check that is not found is rolled back and
// answered with the default CheckChange.
CheckChange Store::DeleteCheck(std::string_view project, std::string_view name, std::int64_t) {
  dialect::Tx tx = db_->Begin();
  // The version bump is the first write and holds the project row; no
  // other lock is taken (a delete changes no count a writer tests against
  // more than it frees).
  internals().bumpProjectVersion(tx, project);
  std::optional<dialect::Row> row =
      tx.QueryOne("SELECT alert_rule FROM checks WHERE project = ? AND name = ?", {project, name});
  if (!row) {
    tx.Rollback();
    return CheckChange{};
  }
  tx.Exec("DELETE FROM checks WHERE project = ? AND name = ?", {project, name});
  // The check's dependent rows are keyed by check_name, and each table is cleared in the same
  // transaction.
  for (const char* table : {"check_buckets", "check_state", "browser_script_versions", "browser_runs"}) {
    tx.Exec("DELETE FROM " + std::string(table) + " WHERE project = ? AND check_name = ?", {project, name});
  }
  internals().dropFromMaintenanceScope(tx, project, "check", name);
  tx.Commit();
  internals().wake();
  // The owned rule's row is not deleted here; its name, or "", goes back to the caller in the
  // CheckChange.
  return CheckChange{true, row->OptText(0).value_or("")};
}

// Gathers the checks one agent source runs, in two passes. The first pass keeps only enabled
// checks that name the source and whose addon is not local-only. The second pass, run once every
// row has been read, decodes the params and opens the sealed env. A check whose env fails to open
// is counted, logged at most once a minute, and left out, while the rest are still returned.
std::vector<config::Check> Store::ChecksNaming(std::string_view project, std::string_view source) {
  struct Kept {
    config::Check check;
    std::string params;
    std::optional<std::string> sealed;
  };
  std::vector<Kept> kept;
  for (const dialect::Row& row : db_->Query(
           "SELECT c.name, c.addon, c.params_json, c.interval_seconds, c.timeout_seconds, c.sources_json, "
           "c.env_sealed, (SELECT MAX(v.version) FROM browser_script_versions v "
           "WHERE v.project = c.project AND v.check_name = c.name) "
           "FROM checks c WHERE c.project = ? AND c.enabled = 1 ORDER BY c.name",
           {project})) {
    std::vector<std::string> sources = internal::decodeCheckSources(row.Text(5));
    // Byte for byte: an agent named "Web" does not run the checks of "web".
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) continue;
    config::Check c;
    c.addon = row.Text(1);
    // Local-only addons never appear in an agent's list.
    if (localOnlyKind(c.addon)) continue;
    c.name = row.Text(0);
    c.interval_seconds = row.Int(3);
    c.timeout_seconds = row.Int(4);
    c.sources = std::move(sources);
    c.run_script_version = row.OptInt(7).value_or(0);
    kept.push_back({std::move(c), row.Text(2), row.OptText(6)});
  }
  std::vector<config::Check> out;
  out.reserve(kept.size());
  for (Kept& k : kept) {
    k.check.with = internal::decodeCheckParams(k.params);
    try {
      k.check.env = internal::openCheckEnv(internals(), project, k.check.name, k.sealed);
    } catch (const base::Error& e) {
      // One check whose env no longer opens (a changed key, a damaged
      // value) must not take every other check of the source down with it;
      // it is left out until its env is written again or cleared.
      envOpenFailures().Inc();
      if (envFailureLogDue()) {
        base::Log("tenant {}: check {}/{} is not assigned: {}", tenant_id_, base::LogQuote(project),
                  base::LogQuote(k.check.name), e.what());
      }
      continue;
    }
    out.push_back(std::move(k.check));
  }
  return out;
}

// Answers nullopt when no project of that name exists.
std::optional<std::int64_t> Store::ProjectVersion(std::string_view project) {
  std::optional<dialect::Row> r = db_->QueryOne("SELECT version FROM projects WHERE name = ?", {project});
  if (!r) return std::nullopt;
  return r->Int(0);
}

// Scans the sources of every project, in project-then-name order, and keeps those whose name
// IsReservedRegion accepts.
std::vector<SourceRef> Store::ReservedSources() {
  std::vector<SourceRef> out;
  for (const dialect::Row& r : db_->Query("SELECT project, name FROM sources ORDER BY project, name")) {
    std::string name = r.Text(1);
    if (config::IsReservedRegion(name)) out.push_back({r.Text(0), std::move(name)});
  }
  return out;
}

// As in GetCheck, a failed read is logged and answered as nullopt, the same answer an unknown
// source gets.
std::optional<bool> Store::SourceRetainLogs(std::string_view project, std::string_view name) {
  try {
    std::optional<dialect::Row> r =
        db_->QueryOne("SELECT retain_logs FROM sources WHERE project = ? AND name = ?", {project, name});
    if (!r) return std::nullopt;
    return r->Int(0) != 0;
  } catch (const base::Error& e) {
    base::Log("tenant {}: read source {}/{}: {}", tenant_id_, base::LogQuote(project), base::LogQuote(name),
              e.what());
    return std::nullopt;
  }
}

// Reads within the caller's transaction. Names must match byte for byte, and the results come
// sorted by name. Unlike ChecksNaming, disabled checks and local-only addons are included.
std::vector<std::string> StoreInternal::checksReferencing(dialect::Tx& tx, std::string_view project,
                                                          std::string_view source) {
  std::vector<std::string> names;
  for (const dialect::Row& r :
       tx.Query("SELECT name, sources_json FROM checks WHERE project = ? ORDER BY name", {project})) {
    std::vector<std::string> sources = internal::decodeCheckSources(r.Text(1));
    if (std::find(sources.begin(), sources.end(), source) != sources.end()) names.push_back(r.Text(0));
  }
  return names;
}

namespace internal {

config::CheckParams decodeCheckParams(std::string_view params_json) {
  config::CheckParams with;
  JsonValue v = base::ParseJSONDocument(params_json);
  // A stored JSON null decodes to empty params, and anything that is neither null nor an object
  // throws ErrJSONType.
  if (v.IsNull()) return with;
  if (v.kind() != JsonValue::Kind::kObject) throw base::Wrap(base::ErrJSONType, "stored check parameters");
  for (const JsonValue::Member& m : v.Members()) with[std::string(m.Key())] = m.Value();
  return with;
}

// An empty string and a JSON null both decode to no sources. A non-array value, or any element
// that is not a string, throws; for example, ["db",1] throws.
std::vector<std::string> decodeCheckSources(std::string_view sources_json) {
  std::vector<std::string> out;
  if (sources_json.empty()) return out;
  JsonValue v = base::ParseJSONDocument(sources_json);
  if (v.IsNull()) return out;
  if (v.kind() != JsonValue::Kind::kArray) throw base::Wrap(base::ErrJSONType, "stored check sources");
  for (const JsonValue& item : v.Items()) {
    if (item.kind() != JsonValue::Kind::kString) throw base::Wrap(base::ErrJSONType, "stored check sources");
    out.emplace_back(item.Text());
  }
  return out;
}

}  // namespace internal

}  // namespace vn::store
