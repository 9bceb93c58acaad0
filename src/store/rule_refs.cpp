// What a rule write checks before it touches the rules table: that every
// source, action and on-call schedule the rule names exists in its project,
// and, for a new rule, the per-project rule cap.
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "dialect/database.h"
#include "store/object_cap.h"
#include "store/rules.h"
#include "store/rules_internal.h"

namespace vn::store {
namespace {

// One indexed look-up per named source, so a rule naming few sources of a
// project with many stays cheap.
bool sourceExists(dialect::Executor& tx, std::string_view project, std::string_view name) {
  return tx.QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?",
                     {dialect::Value(project), dialect::Value(name)})
      .has_value();
}

}  // namespace

std::set<std::string> knownScheduleRefs(dialect::Executor& tx, std::string_view project) {
  std::set<std::string> names;
  for (const dialect::Row& r : tx.Query("SELECT name FROM oncall_schedules WHERE project = ?", {project})) {
    names.insert(r.Text(0));
  }
  return names;
}

std::set<std::string> knownActionRefs(dialect::Executor& tx, std::string_view project) {
  // Stores written by earlier versions may hold action rows already, so the
  // table is read rather than assumed empty.
  std::set<std::string> refs;
  for (const dialect::Row& r : tx.Query("SELECT id, name FROM actions WHERE project = ?", {project})) {
    refs.insert(r.Text(0));
    std::string name = r.Text(1);
    if (!name.empty()) refs.insert(std::move(name));
  }
  return refs;
}

void checkRuleRefs(dialect::Executor& tx, std::string_view project, const config::Rule& rule) {
  std::vector<std::string> problems;
  std::vector<std::string> sources = rule.match.sources;
  if (rule.IsSourceSilent()) {
    for (std::string& s : rule.TriggerSources()) sources.push_back(std::move(s));
  }
  // Every occurrence is looked up, so a missing name listed twice is
  // reported twice: the problems mirror what the client sent.
  for (const std::string& s : sources) {
    if (!sourceExists(tx, project, s)) problems.push_back("unknown source " + base::Quote(s));
  }
  if (!rule.actions.empty()) {
    std::set<std::string> known = knownActionRefs(tx, project);
    for (const std::string& a : rule.actions) {
      if (!known.contains(a)) problems.push_back("unknown action " + base::Quote(a));
    }
  }
  std::vector<std::string> schedules = rule.ScheduleRefs();
  if (!schedules.empty()) {
    std::set<std::string> known = knownScheduleRefs(tx, project);
    for (const std::string& s : schedules) {
      if (!known.contains(s)) problems.push_back("unknown on-call schedule " + base::Quote(s));
    }
  }
  if (!problems.empty()) throw RefError(std::move(problems));
}

void checkRuleWrite(dialect::Tx& tx, std::string_view project, bool is_new, const config::Rule& rule) {
  checkRuleRefs(tx, project, rule);
  if (is_new) rulesPerProjectCap(project).check(tx);
}

}  // namespace vn::store
