// A check's alert resolving itself once enough of its sources are up again,
// and the newest open alert of a rule as the status route shows it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/rows.h"
#include "store/alerts.h"
#include "store/check_history.h"
#include "store/checks_internal.h"
#include "store/ingest_group.h"
#include "store/ingest_internal.h"
#include "store/rules.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

constexpr char kOpenAlertOfRule[] =
    "SELECT id, identity, first_seen FROM alerts WHERE project = ? AND rule = ? AND state IN ('firing', 'acked') "
    "ORDER BY first_seen DESC, id DESC LIMIT 1";

// The newest open alert of the check's own rule, with the rule's name and
// the check's sources, in one read.
constexpr char kOpenAlertOfCheck[] =
    "SELECT a.id, a.identity, a.first_seen, c.alert_rule, c.sources_json FROM checks c "
    "JOIN alerts a ON a.project = c.project AND a.rule = c.alert_rule "
    "WHERE c.project = ? AND c.name = ? AND a.state IN ('firing', 'acked') "
    "ORDER BY a.first_seen DESC, a.id DESC LIMIT 1";

// The open alert of a check and what its recovery is judged by.
struct OpenCheckAlert {
  std::string id;
  std::string identity;
  std::int64_t first_seen = 0;
  std::string rule;
  std::vector<std::string> sources;  // the sources the check lists now
  std::int64_t fire_after = 0;       // the rule's fire-after count
};

// Whether at least max(1, sources - fire_after + 1) of the check's listed
// sources are up or degraded since the alert opened.
bool enoughUp(dialect::Tx& tx, std::string_view project, std::string_view check, const OpenCheckAlert& open) {
  const std::int64_t sources = static_cast<std::int64_t>(open.sources.size());
  const std::int64_t needed = std::max<std::int64_t>(1, sources - open.fire_after + 1);
  std::int64_t up = 0;
  for (const dialect::Row& r :
       tx.Query("SELECT source FROM check_state WHERE project = ? AND check_name = ? "
                "AND status IN ('up', 'degraded') AND last_run >= ?",
                {project, check, open.first_seen})) {
    // Only the sources the check lists now count.
    if (std::find(open.sources.begin(), open.sources.end(), r.Text(0)) != open.sources.end()) ++up;
  }
  return up >= needed;
}

}  // namespace

bool Store::ResolveRecoveredCheckAlert(std::string_view project, std::string_view check, std::int64_t now) {
  // Cheap reads first: most up runs belong to a check whose alert is not
  // open, and they must not queue on the sequence row.
  if (!db_->QueryOne(kOpenAlertOfRule, {project, std::string(check) + " is down"})) return false;
  std::optional<CheckInfo> info = GetCheck(project, check);
  if (!info || info->AlertRule.empty()) return false;
  std::optional<RuleInfo> rule = GetRule(project, info->AlertRule);
  if (!rule || !rule->fire_after) return false;

  dialect::Tx tx = db_->Begin();
  // Like every ordered writer of the tenant: two runs completing the
  // recovery at once are judged one after the other, and the second finds
  // the alert resolved.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  std::optional<dialect::Row> row = tx.QueryOne(kOpenAlertOfRule, {project, info->AlertRule});
  if (!row) {
    tx.Rollback();
    return false;
  }
  const OpenCheckAlert open{row->Text(0), row->Text(1), row->Int(2), info->AlertRule, info->sources,
                            rule->fire_after->count};
  if (!enoughUp(tx, project, check, open)) {
    tx.Rollback();
    return false;
  }
  internals().resolveAlertIDs(tx, {open.id}, now);
  tx.Exec("DELETE FROM rule_hits WHERE project = ? AND rule = ? AND identity = ?", {project, open.rule, open.identity});
  tx.Commit();
  internals().wake();
  return true;
}

bool StoreInternal::recoverCheckInGroup(dialect::Tx& tx, internal::IngestGroup& g,
                                        const internal::ProjectRules& rules, internal::GroupedCheckRun& c) {
  const CheckRun& run = *c.run;
  // Each step under a savepoint of its own: a failed statement must not
  // take the group's other writes with it.
  std::optional<OpenCheckAlert> open;
  tx.Exec("SAVEPOINT check_recovery");
  try {
    if (std::optional<dialect::Row> row = tx.QueryOne(kOpenAlertOfCheck, {run.Project, run.Check})) {
      OpenCheckAlert found{row->Text(0), row->Text(1), row->Int(2), row->Text(3), {}, 0};
      // The group's rules are the project's as this transaction sees them.
      auto rule = std::find_if(rules.rules.begin(), rules.rules.end(),
                               [&](const auto& r) { return r->name == found.rule; });
      if (rule != rules.rules.end() && (*rule)->fire_after) {
        found.fire_after = (*rule)->fire_after->count;
        found.sources = internal::decodeCheckSources(row->Text(4));
        if (enoughUp(tx, run.Project, run.Check, found)) open = std::move(found);
      }
    }
    tx.Exec("RELEASE SAVEPOINT check_recovery");
  } catch (const base::Error&) {
    c.recovery_err = std::current_exception();
    tx.Exec("ROLLBACK TO SAVEPOINT check_recovery");
    tx.Exec("RELEASE SAVEPOINT check_recovery");
    return false;
  }
  if (!open) return false;
  // Bumps gathered for the alert go in before it is resolved, as they would
  // have one by one; outside the savepoint, as they are not the recovery's.
  g.Flush();
  tx.Exec("SAVEPOINT check_recovery");
  try {
    resolveAlertIDs(tx, {open->id}, run.At);
    tx.Exec("DELETE FROM rule_hits WHERE project = ? AND rule = ? AND identity = ?",
            {run.Project, open->rule, open->identity});
    tx.Exec("RELEASE SAVEPOINT check_recovery");
  } catch (const base::Error&) {
    c.recovery_err = std::current_exception();
    tx.Exec("ROLLBACK TO SAVEPOINT check_recovery");
    tx.Exec("RELEASE SAVEPOINT check_recovery");
    g.ForgetAlerts();
    return false;
  }
  g.ForgetAlerts();
  c.recovered = true;
  return true;
}

std::optional<AlertSnapshot> Store::OpenRuleAlert(std::string_view project, std::string_view rule) {
  std::optional<dialect::Row> open = db_->QueryOne(kOpenAlertOfRule, {project, rule});
  if (!open) return std::nullopt;
  return Alert(open->Text(0));
}

}  // namespace vn::store
