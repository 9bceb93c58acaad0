// The escalation ladder: a firing alert climbs to the highest level it has
// earned by its age that has someone to page, pages that level's on-call
// accounts, and repeats the page at the level's interval while it stays
// there. Each page is one transaction of its own. A level with nobody to
// page is counted per alert in the metrics and told once per rule and pass
// in the log.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

struct LadderAlert {
  std::string id;
  std::int64_t escalation_level = 0;
  std::int64_t first_seen = 0;
  std::int64_t last_notified_at = 0;
};

const obs::Counter& unpagedLevels() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_escalation_unpaged_levels_total",
      "Ladder levels an alert earned (step=earned) or was due to repeat (step=repeat) that had no resolvable "
      "paging target, one per alert and level.");
  return counter;
}

std::string encodeAccounts(const std::vector<std::string>& accounts) {
  base::JsonValue list = base::JsonValue::Array();
  for (const std::string& a : accounts) list.Push(base::JsonValue::String(a));
  return base::EncodeJSON(list, base::JsonForm::kStored);
}

}  // namespace

std::int64_t StoreInternal::escalateLadder(std::string_view project, std::int64_t now, const config::Rule& rule) {
  // The list is read whole before the first page: the tenant's handle has
  // one connection, and each page needs it for its transaction.
  std::vector<LadderAlert> alerts;
  for (const dialect::Row& r :
       db_->Query("SELECT id, escalation_level, first_seen, last_notified_at FROM alerts "
                  "WHERE project = ? AND rule = ? AND state = 'firing'",
                  {project, rule.name})) {
    alerts.push_back({r.Text(0), r.Int(1), r.Int(2), r.Int(3)});
  }
  // Who a level pages depends only on the level and `now`: work it out once
  // per pass, not once per alert.
  LadderPass pass;
  pass.targets.resize(rule.escalations.size());
  // One line per rule and pass, however many alerts wait (a thousand
  // alerts would otherwise write a thousand lines every tick), also when a
  // failure ends the pass early.
  struct ReportUnpaged {
    const LadderPass& pass;
    std::string_view project;
    const std::string& rule;
    ~ReportUnpaged() {
      if (pass.unpaged_alerts == 0) return;
      try {
        base::Log("escalation ladder {}/{}: {} alert(s) met a level with no resolvable paging target; the first: {}",
                  base::LogQuote(project), base::LogQuote(rule), pass.unpaged_alerts, pass.first_unpaged);
      } catch (...) {
        // Out of memory for one log line: the pass's own outcome stands.
      }
    }
  } report{pass, project, rule.name};
  if (after_due_read_for_test_) after_due_read_for_test_("ladder");
  std::int64_t paged = 0;
  for (const LadderAlert& a : alerts) {
    if (escalateLadderAlert(project, a.id, a.escalation_level, a.first_seen, a.last_notified_at, rule, now, pass)) {
      ++paged;
    }
  }
  return paged;
}

bool StoreInternal::escalateLadderAlert(std::string_view project, const std::string& alert_id, std::int64_t level,
                                        std::int64_t first_seen, std::int64_t last_notified, const config::Rule& rule,
                                        std::int64_t now, LadderPass& pass) {
  const std::vector<config::EscalationLevel>& ladder = rule.escalations;
  // Counted per level; the alert counts once towards the pass's line, the
  // first one of the pass named in it.
  bool noted = false;
  auto noteUnpaged = [&](std::int64_t n, bool earned) {
    unpagedLevels().Inc({"step", earned ? "earned" : "repeat"});
    if (std::exchange(noted, true)) return;
    if (pass.unpaged_alerts++ == 0) {
      pass.first_unpaged = earned ? fmt::format("alert {} at level {} (earned)", alert_id, n)
                                  : fmt::format("alert {} at level {} (repeat)", alert_id, n);
    }
  };
  auto targetsOf = [&](std::int64_t n) -> const std::vector<std::string>& {
    std::optional<std::vector<std::string>>& slot = pass.targets[static_cast<std::size_t>(n - 1)];
    if (!slot) slot = resolveLevelTargets(project, now, ladder[static_cast<std::size_t>(n - 1)]);
    return *slot;
  };

  const std::int64_t age_minutes = (now - first_seen) / 60;
  std::int64_t earned = 0;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (ladder[i].after_minutes <= age_minutes) earned = static_cast<std::int64_t>(i) + 1;
  }
  if (earned == 0) return false;

  // A higher earned level with nobody to page falls back to a lower one,
  // but never to one already paged.
  for (std::int64_t n = earned; n > level; --n) {
    const std::vector<std::string>& to = targetsOf(n);
    if (!to.empty()) return notifyLadderLevel(project, alert_id, {level, last_notified}, n, to, rule, now);
    noteUnpaged(n, /*earned=*/true);
  }

  // A level beyond the ladder (left by a ladder that shrank under a rule
  // write that kept it) has no repeat: nothing is due until it is reset.
  if (level < 1 || level > static_cast<std::int64_t>(ladder.size())) return false;
  const config::EscalationLevel& current = ladder[static_cast<std::size_t>(level - 1)];
  if (current.repeat_minutes <= 0 || last_notified > now - current.repeat_minutes * 60) return false;
  const std::vector<std::string>& to = targetsOf(level);
  if (!to.empty()) return notifyLadderLevel(project, alert_id, {level, last_notified}, level, to, rule, now);
  noteUnpaged(level, /*earned=*/false);
  return false;
}

bool StoreInternal::notifyLadderLevel(std::string_view project, const std::string& alert_id, LadderStep read,
                                      std::int64_t level, const std::vector<std::string>& targets,
                                      const config::Rule& rule, std::int64_t now) {
  const std::string pages = encodeAccounts(targets);
  dialect::Tx tx = db_->Begin();
  const std::int64_t seq = nextSeq(tx);
  // Compare and set on the step the pass read: an alert acknowledged or
  // resolved since, or paged meanwhile by the pass of another daemon on the
  // same database, is left alone, so each page is queued once.
  const dialect::ExecResult res = tx.Exec(
      "UPDATE alerts SET escalation_level = ?, page_accounts = ?, last_notified_at = ?, updated_seq = ? "
      "WHERE id = ? AND project = ? AND state = 'firing' AND escalation_level = ? AND last_notified_at = ?",
      {level, pages, now, seq, alert_id, project, read.level, read.last_notified});
  if (res.rows_affected == 0) return false;
  enqueueForAlerts(tx, {alert_id}, "alert.escalated", now);
  enqueueActionsForAlerts(tx, project, {alert_id}, "alert.escalated", rule, now);
  tx.Commit();
  return true;
}

std::vector<std::string> StoreInternal::resolveLevelTargets(std::string_view project, std::int64_t now,
                                                            const config::EscalationLevel& level) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& account) {
    if (std::find(out.begin(), out.end(), account) == out.end()) out.push_back(account);
  };
  for (const std::string& schedule : level.schedules) {
    if (std::optional<std::string> on_call = OnCallForSchedule(project, schedule, now)) add(*on_call);
  }
  for (const std::string& account : level.accounts) add(account);
  return out;
}

}  // namespace vn::store
