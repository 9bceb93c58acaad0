// The release pass: alerts held back while their rule was muted are let go
// once the rule has no live mute and no running window over it, and those
// still firing are announced as newly opened. One held alert that cannot
// be released stays held and never holds back the others.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "obs/registry.h"
#include "store/pass_failures.h"
#include "store/rules.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

const obs::Counter& releaseFailures() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_mute_release_failures_total", "Held alerts the release pass could not release.");
  return counter;
}

// A held alert as the pass reads it.
struct Held {
  std::string alert_id;
  std::string project;
  std::string rule;
  std::string state;  // the alert's state; empty when its row is gone
};

}  // namespace

std::map<std::pair<std::string, std::string>, config::Rule> StoreInternal::heldAlertRules() {
  std::map<std::pair<std::string, std::string>, config::Rule> out;
  for (const dialect::Row& r : db_->Query("SELECT DISTINCT project, rule FROM muted_alerts")) {
    std::pair<std::string, std::string> key{r.Text(0), r.Text(1)};
    // A rule that cannot be read has its alerts announced without runbook
    // actions rather than kept back.
    std::optional<RuleInfo> info;
    try {
      info = GetRule(key.first, key.second);
    } catch (const base::Error& e) {
      base::Log("tenant {}: mute release: rule {}/{} unreadable, its alerts go without actions: {}", tenant_id_,
                key.first, key.second, e.what());
    }
    out.emplace(std::move(key), info ? static_cast<config::Rule&&>(std::move(*info)) : config::Rule{});
  }
  return out;
}

std::int64_t Store::ReleaseMutedAlerts(std::int64_t now) {
  // The definitions are read before the sequence row is taken, so the
  // pass holds it only for its own writes.
  const std::map<std::pair<std::string, std::string>, config::Rule> rules = internals().heldAlertRules();
  if (rules.empty()) return 0;

  std::int64_t announced = 0;
  PassFailures failures(releaseFailures(), "mute release", "held alert");
  {
    dialect::Tx tx = db_->Begin();
    dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
    std::vector<Held> held;
    for (const dialect::Row& r :
         tx.Query("SELECT m.alert_id, m.project, m.rule, COALESCE(a.state, '') FROM muted_alerts m "
                  "LEFT JOIN alerts a ON a.id = m.alert_id "
                  "WHERE NOT EXISTS (SELECT 1 FROM rule_mutes u WHERE u.project = m.project AND u.rule = m.rule "
                  "AND u.until > ?) ORDER BY m.created_at, m.alert_id",
                  {now})) {
      held.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
    }
    const config::Rule none;
    for (const Held& h : held) {
      // A savepoint per alert: one whose release fails (a window that
      // cannot be read, say) is put back as it was, and the transaction
      // stays usable for the others on every engine.
      tx.Exec("SAVEPOINT release_held");
      try {
        if (release_held_for_test_) release_held_for_test_(tx, h.alert_id);
        if (ruleInMaintenance(tx, h.project, h.rule, now)) {
          tx.Exec("RELEASE SAVEPOINT release_held");
          continue;
        }
        tx.Exec("DELETE FROM muted_alerts WHERE alert_id = ?", {h.alert_id});
        const bool firing = h.state == "firing";
        if (firing) {
          // Announced as if it opened now: the re-notify clock starts over.
          tx.Exec("UPDATE alerts SET last_notified_at = ? WHERE id = ?", {now, h.alert_id});
          internals().enqueueForAlert(tx, h.alert_id, "alert.opened", now);
          auto it = rules.find({h.project, h.rule});
          internals().enqueueActionsForAlerts(tx, h.project, {h.alert_id}, "alert.opened",
                                              it == rules.end() ? none : it->second, now);
        }
        tx.Exec("RELEASE SAVEPOINT release_held");
        if (firing) ++announced;
      } catch (const base::Error& e) {
        tx.Exec("ROLLBACK TO SAVEPOINT release_held");
        tx.Exec("RELEASE SAVEPOINT release_held");
        failures.Note(h.alert_id, e);
      }
    }
    tx.Commit();
  }
  if (announced > 0) internals().wake();
  failures.Finish(mute_release_log_after_, now, tenant_id_);
  return announced;
}

}  // namespace vn::store
