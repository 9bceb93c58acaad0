// What "in maintenance" means at an instant: a running occurrence row of a
// window (live, or an archived copy for earlier instants) that covers the
// whole project or names the rule, a check alerting through it, or a source
// it watches. Nothing is cached, so a window's start or end takes effect at
// the next look-up.
#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/maintenance.h"
#include "store/maintenance_internal.h"
#include "store/store.h"

namespace vn::store {
namespace {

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
  std::string sql = "SELECT kind, target FROM maintenance_scope WHERE window_id IN (";
  std::vector<dialect::Value> args;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(ids[i]);
  }
  sql += ")";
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

bool Store::checkRunInMaintenance(std::string_view project, std::string_view check, std::string_view source,
                                  std::int64_t t) {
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
