// What "in maintenance" means at an instant: a running occurrence row of a
// window (live, or an archived copy for earlier instants) that covers the
// whole project or names the rule, a check alerting through it, or a source
// it watches. Only the absence of any running occurrence is cached (for
// the many check runs of a project without a window), until the next
// occurrence starts or a write adds occurrences; so a window's start or end
// takes effect at the next look-up.
#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/placeholders.h"
#include "obs/registry.h"
#include "store/maintenance.h"
#include "store/maintenance_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// The longest a quiet answer is kept.
constexpr std::int64_t kQuietSeconds = 60;

bool anyIn(const std::vector<std::string>& names, const ScopeSets& sets, std::string_view kind) {
  auto it = sets.find(kind);
  if (it == sets.end()) return false;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return it->second.contains(n); });
}

bool anyProjectWide(const std::vector<ActiveWindow>& running) {
  return std::any_of(running.begin(), running.end(), [](const ActiveWindow& w) { return w.all; });
}

std::vector<std::string> idsOf(const std::vector<ActiveWindow>& running) {
  std::vector<std::string> ids;
  ids.reserve(running.size());
  for (const ActiveWindow& w : running) ids.push_back(w.id);
  return ids;
}

}  // namespace

bool CoverageKeys::coveredBy(const ScopeSets& sets) const {
  if (!rule.empty()) {
    auto it = sets.find("rule");
    if (it != sets.end() && it->second.contains(rule)) return true;
  }
  return anyIn(checks, sets, "check") || anyIn(sources, sets, "source");
}

std::vector<ActiveWindow> activeWindows(dialect::Executor& q, std::string_view project, std::int64_t t) {
  std::vector<ActiveWindow> out;
  for (const dialect::Row& r : q.Query(
           "SELECT DISTINCT o.window_id, w.all_project FROM maintenance_occurrences o "
           "JOIN maintenance_windows w ON w.id = o.window_id "
           "WHERE o.project = ? AND o.occ_start <= ? AND o.occ_end > ? ORDER BY o.window_id",
           {project, t, t})) {
    out.push_back({r.Text(0), r.Int(1) == 1});
  }
  return out;
}

ScopeSets windowScopes(dialect::Executor& q, const std::vector<std::string>& ids) {
  ScopeSets sets{{"check", {}}, {"source", {}}, {"rule", {}}};
  if (ids.empty()) return sets;
  const std::string sql =
      "SELECT kind, target FROM maintenance_scope WHERE window_id IN (" + dialect::Placeholders(ids.size()) + ")";
  const std::vector<dialect::Value> args(ids.begin(), ids.end());
  for (const dialect::Row& r : q.Query(sql, args)) {
    auto it = sets.find(r.Text(0));
    if (it != sets.end()) it->second.insert(r.Text(1));
  }
  return sets;
}

CoverageKeys ruleCoverageKeys(dialect::Executor& q, std::string_view project, std::string_view rule,
                              const BadRuleFn& bad) {
  CoverageKeys keys{std::string(rule), {}, {}};
  std::optional<dialect::Row> row =
      q.QueryOne("SELECT definition_json FROM rules WHERE project = ? AND name = ?", {project, rule});
  if (!row) return keys;
  try {
    const config::Rule def = config::DecodeRule(row->Text(0));
    keys.sources = def.match.sources;
    for (std::string& s : def.TriggerSources()) keys.sources.push_back(std::move(s));
  } catch (const base::Error& e) {
    // A definition that no longer decodes can still be covered by its
    // name and its checks; only its sources drop out.
    bad(std::string(rule), e);
  }
  for (const dialect::Row& r :
       q.Query("SELECT name FROM checks WHERE project = ? AND alert_rule = ?", {project, rule})) {
    keys.checks.push_back(r.Text(0));
  }
  return keys;
}

bool Store::ruleInMaintenance(dialect::Executor& q, std::string_view project, std::string_view rule,
                              std::int64_t now) {
  const std::vector<ActiveWindow> running = activeWindows(q, project, now);
  if (running.empty()) return false;
  if (anyProjectWide(running)) return true;
  const ScopeSets sets = windowScopes(q, idsOf(running));
  const BadRuleFn bad = [&](const std::string& name, const base::Error& e) {
    ruleDecodeFailures().Inc();
    if (badRuleLogDue(bad_rule_log_after_)) {
      base::Log("tenant {}: project {}: stored rule {} does not decode; its sources are left out of maintenance "
                "coverage: {}",
                tenant_id_, base::Quote(project), base::Quote(name), e.what());
    }
  };
  return ruleCoverageKeys(q, project, rule, bad).coveredBy(sets);
}

bool StoreInternal::maintenanceQuietAt(std::string_view project, std::int64_t t) {
  {
    std::lock_guard<std::mutex> lock(quiet_mu_);
    auto it = quiet_.find(project);
    if (it != quiet_.end() && t >= it->second.from && t < it->second.until) return true;
  }
  const std::uint64_t epoch = quiet_epoch_.load();
  std::optional<std::int64_t> next =
      db_->QueryRow("SELECT MIN(occ_start) FROM maintenance_occurrences WHERE project = ? AND occ_end > ?",
                    {project, t})
          .OptInt(0);
  if (next && *next <= t) return false;
  // Another daemon sharing a PostgreSQL database may add a window at any
  // moment, and nothing tells this store: there the answer is not kept.
  if (dialect_->Name() != "sqlite") return true;
  // Bounded even without a next start, so that rows written by anything
  // but this store are seen within a while.
  const std::int64_t until = std::min(next.value_or(t + kQuietSeconds), t + kQuietSeconds);
  std::lock_guard<std::mutex> lock(quiet_mu_);
  if (quiet_epoch_.load() != epoch) return true;
  if (quiet_.size() >= kQuietCacheSize) quiet_.clear();
  quiet_.insert_or_assign(std::string(project), QuietSpan{t, until});
  return true;
}

void StoreInternal::forgetMaintenanceQuiet() {
  quiet_epoch_.fetch_add(1);
  std::lock_guard<std::mutex> lock(quiet_mu_);
  quiet_.clear();
}

bool Store::checkRunInMaintenance(std::string_view project, std::string_view check, std::string_view source,
                                  std::int64_t t) {
  if (internals().maintenanceQuietAt(project, t)) return false;
  const std::vector<ActiveWindow> running = activeWindows(*db_, project, t);
  if (running.empty()) return false;
  if (anyProjectWide(running)) return true;
  const ScopeSets sets = windowScopes(*db_, idsOf(running));
  std::optional<dialect::Row> row =
      db_->QueryOne("SELECT alert_rule FROM checks WHERE project = ? AND name = ?", {project, check});
  std::string rule = row ? row->OptText(0).value_or("") : "";
  return CoverageKeys{rule, {std::string(check)}, {std::string(source)}}.coveredBy(sets);
}

}  // namespace vn::store
