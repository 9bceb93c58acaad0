// Queueing runbook actions on alert events, inside the alert's own
// transaction: the execution rows commit (or roll back) with the alert
// change that caused them, and the action worker sends them later.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// One enabled action of the project, as the queue matches it.
struct ActionTarget {
  std::string id;
  std::string name;
  std::string filter;
};

std::vector<ActionTarget> actionTargets(dialect::Executor& tx, std::string_view project) {
  std::vector<ActionTarget> out;
  for (const dialect::Row& r :
       tx.Query("SELECT id, name, event_filter FROM actions WHERE project = ? AND enabled = 1 ORDER BY created_at, id",
                {project})) {
    out.push_back(ActionTarget{r.Text(0), r.Text(1), r.Text(2)});
  }
  return out;
}

bool refsMatch(const std::vector<std::string>& refs, const ActionTarget& t) {
  return std::any_of(refs.begin(), refs.end(), [&](const std::string& ref) {
    return (!t.id.empty() && ref == t.id) || (!t.name.empty() && ref == t.name);
  });
}

// Parts are compared exactly, blanks included: a filter is written by the
// API as the events joined by a comma, so a part with a blank names no
// event this system sends.
bool eventAdmitted(std::string_view filter, std::string_view event) {
  if (filter.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = filter.find(',', start);
    const std::string_view part =
        filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part == event) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

void StoreInternal::enqueueActionsForAlerts(dialect::Tx& tx, std::string_view project,
                                            const std::vector<std::string>& ids, std::string_view event,
                                            const config::Rule& rule, std::int64_t now) {
  if (rule.actions.empty() || ids.empty()) return;
  if (ruleMuted(tx, project, rule.name, now)) return;
  const std::vector<ActionTarget> targets = actionTargets(tx, project);
  for (const std::string& alert_id : ids) {
    // Each action at most once per alert, however often the rule names it.
    for (const ActionTarget& t : targets) {
      if (!refsMatch(rule.actions, t) || !eventAdmitted(t.filter, event)) continue;
      tx.Exec(
          "INSERT INTO action_executions (id, action_id, alert_id, event, status, attempts, next_attempt_at, "
          "created_at) VALUES (?, ?, ?, ?, 'pending', 0, ?, ?)",
          {base::RandomHex(16), t.id, alert_id, event, now, now});
    }
  }
}

}  // namespace vn::store
