// The escalation tick: alerts nobody handles must not stay silent, and
// alerts that stopped happening must not stay open. Per tenant and pass:
// the sweep of alerts whose rule is gone, then rule by rule the auto-resolve
// of quiet alerts, the mute gate, and re-notification (the ladder lives in
// escalation_ladder.cpp). One broken rule is passed over so that it never
// holds back the rules after it.
#include <cstdint>
#include <limits>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/pass_failures.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

const obs::Counter& escalationFailures() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_escalation_failures_total",
      "Rules passed over by the escalation tick because their rule does not decode or their step failed.");
  return counter;
}

std::vector<std::string> returnedIDs(const dialect::Rows& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const dialect::Row& r : rows) ids.push_back(r.Text(0));
  return ids;
}

// Open alerts whose rule is gone from their project. Secret warnings carry a
// rule name no stored rule has.
constexpr std::string_view kOrphans =
    " WHERE state IN ('firing', 'acked') "
    "AND NOT EXISTS (SELECT 1 FROM rules r WHERE r.project = alerts.project AND r.name = alerts.rule) "
    "AND NOT EXISTS (SELECT 1 FROM alert_origins o WHERE o.alert_id = alerts.id AND o.kind = 'secret_warning')";
// A rule's open alerts last seen at or before a time.
constexpr std::string_view kQuiet =
    " WHERE project = ? AND rule = ? AND state IN ('firing', 'acked') AND last_seen <= ?";
// A rule's firing alerts below a re-notification count, last notified at
// or before a time.
constexpr std::string_view kDue =
    " WHERE project = ? AND rule = ? AND state = 'firing' AND escalation_level < ? AND last_notified_at <= ?";

// Whether any alert matches `where` (" WHERE ..." with `args`). Most passes
// find nothing due: asking first, outside any transaction, keeps them from
// taking the write lock and the sequence row, which every ingest needs, for
// nothing. The update repeats the condition inside its transaction, so an
// alert that changed in between is judged again there.
bool anyAlert(dialect::Executor& q, std::string_view where, std::initializer_list<dialect::Value> args) {
  return q.QueryOne("SELECT 1 FROM alerts" + std::string(where) + " LIMIT 1", args).has_value();
}

}  // namespace

std::int64_t Store::EscalationTick(std::int64_t now) {
  std::int64_t changed = internals().sweepOrphanAlerts(now);
  PassFailures failures(escalationFailures(), "escalation", "rule");
  // What committed before a failure stands (a failed rule may have
  // committed part of its step): tell the long polls now rather than at
  // their next re-poll. A wake that finds nothing new costs one re-read.
  struct WakeAfter {
    Store& store;
    const std::int64_t& changed;
    const PassFailures& failures;
    ~WakeAfter() {
      if (changed > 0 || failures.Count() > 0) store.internals().wake();
    }
  } wake_after{*this, changed, failures};

  for (const std::string& project : internals().projectNames()) {
    std::vector<config::Rule> rules;
    try {
      rules = decodeProjectRules(*db_, project, [&](const std::string& rule, const base::Error& e) {
        failures.Note(fmt::format("{}/{}", project, rule), e);
      });
    } catch (const base::Error& e) {
      failures.Note(project, e);
      continue;
    }
    for (const config::Rule& rule : rules) {
      try {
        changed += internals().escalateRule(project, now, rule);
      } catch (const base::Error& e) {
        failures.Note(fmt::format("{}/{}", project, rule.name), e);
      }
    }
  }
  failures.Finish(escalation_log_after_, now, tenant_id_);
  return changed;
}

std::int64_t StoreInternal::sweepOrphanAlerts(std::int64_t now) {
  if (!anyAlert(*db_, kOrphans, {})) return 0;
  dialect::Tx tx = db_->Begin();
  const std::int64_t seq = nextSeq(tx);
  const std::vector<std::string> ids = returnedIDs(tx.Query(
      "UPDATE alerts SET state = 'resolved', resolved_at = ?, updated_seq = ?, page_accounts = '[]'" +
          std::string(kOrphans) + " RETURNING id",
      {now, seq}));
  // Nothing resolved after all: the change number goes back with the roll
  // back.
  if (ids.empty()) return 0;
  enqueueForAlerts(tx, ids, "alert.resolved", now);
  tx.Commit();
  return static_cast<std::int64_t>(ids.size());
}

std::int64_t StoreInternal::escalateRule(std::string_view project, std::int64_t now, const config::Rule& rule) {
  std::int64_t changed = 0;
  if (rule.auto_resolve_quiet_minutes > 0 &&
      anyAlert(*db_, kQuiet, {project, rule.name, now - rule.auto_resolve_quiet_minutes * 60})) {
    dialect::Tx tx = db_->Begin();
    const std::int64_t seq = nextSeq(tx);
    const std::vector<std::string> ids = returnedIDs(
        tx.Query("UPDATE alerts SET state = 'resolved', resolved_at = ?, updated_seq = ?, page_accounts = '[]'" +
                     std::string(kQuiet) + " RETURNING id",
                 {now, seq, project, rule.name, now - rule.auto_resolve_quiet_minutes * 60}));
    if (!ids.empty()) {
      enqueueForAlerts(tx, ids, "alert.resolved", now);
      tx.Commit();
      changed += static_cast<std::int64_t>(ids.size());
    }
  }

  // A muted rule's alerts still close when quiet, but nobody is paged.
  if (ruleMutedNow(project, rule.name, now)) return changed;

  const std::int64_t cap = rule.max_renotify > 0 ? rule.max_renotify : std::numeric_limits<std::int32_t>::max();
  if (rule.renotify_minutes > 0 && anyAlert(*db_, kDue, {project, rule.name, cap, now - rule.renotify_minutes * 60})) {
    dialect::Tx tx = db_->Begin();
    const std::int64_t seq = nextSeq(tx);
    const std::vector<std::string> ids = returnedIDs(
        tx.Query("UPDATE alerts SET escalation_level = escalation_level + 1, last_notified_at = ?, updated_seq = ?" +
                     std::string(kDue) + " RETURNING id",
                 {now, seq, project, rule.name, cap, now - rule.renotify_minutes * 60}));
    if (!ids.empty()) {
      enqueueForAlerts(tx, ids, "alert.escalated", now);
      enqueueActionsForAlerts(tx, project, ids, "alert.escalated", rule, now);
      tx.Commit();
      changed += static_cast<std::int64_t>(ids.size());
    }
  }

  if (!rule.escalations.empty()) changed += escalateLadder(project, now, rule);
  return changed;
}

}  // namespace vn::store
