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
#include "store/rules.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

constexpr char kOpenAlertOfRule[] =
    "SELECT id, identity, first_seen FROM alerts WHERE project = ? AND rule = ? AND state IN ('firing', 'acked') "
    "ORDER BY first_seen DESC, id DESC LIMIT 1";

}  // namespace

bool Store::ResolveRecoveredCheckAlert(std::string_view project, std::string_view check, std::int64_t now) {
  // Cheap reads first: most up runs belong to a check whose alert is not
  // open, and they must not queue on the sequence row.
  if (!db_->QueryOne(kOpenAlertOfRule, {project, std::string(check) + " is down"})) return false;
  std::optional<CheckInfo> info = GetCheck(project, check);
  if (!info || info->AlertRule.empty()) return false;
  std::optional<RuleInfo> rule = GetRule(project, info->AlertRule);
  if (!rule || !rule->fire_after) return false;
  const std::int64_t sources = static_cast<std::int64_t>(info->sources.size());
  const std::int64_t needed = std::max<std::int64_t>(1, sources - rule->fire_after->count + 1);

  dialect::Tx tx = db_->Begin();
  // Like every ordered writer of the tenant: two runs completing the
  // recovery at once are judged one after the other, and the second finds
  // the alert resolved.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  std::optional<dialect::Row> open = tx.QueryOne(kOpenAlertOfRule, {project, info->AlertRule});
  if (!open) {
    tx.Rollback();
    return false;
  }
  const std::string id = open->Text(0);
  const std::string identity = open->Text(1);
  const std::int64_t first_seen = open->Int(2);
  std::int64_t up = 0;
  for (const dialect::Row& r :
       tx.Query("SELECT source FROM check_state WHERE project = ? AND check_name = ? "
                "AND status IN ('up', 'degraded') AND last_run >= ?",
                {project, check, first_seen})) {
    // Only the sources the check lists now count.
    if (std::find(info->sources.begin(), info->sources.end(), r.Text(0)) != info->sources.end()) ++up;
  }
  if (up < needed) {
    tx.Rollback();
    return false;
  }
  internals().resolveAlertIDs(tx, {id}, now);
  tx.Exec("DELETE FROM rule_hits WHERE project = ? AND rule = ? AND identity = ?", {project, info->AlertRule, identity});
  tx.Commit();
  internals().wake();
  return true;
}

std::optional<AlertSnapshot> Store::OpenRuleAlert(std::string_view project, std::string_view rule) {
  std::optional<dialect::Row> open = db_->QueryOne(kOpenAlertOfRule, {project, rule});
  if (!open) return std::nullopt;
  return Alert(open->Text(0));
}

}  // namespace vn::store
