// The execution log of runbook actions, which is also the worker's queue:
// claiming due rows, recording each attempt's outcome under its claim, the
// finished rows of test calls and manual runs, and reading the log.
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/utf8.h"
#include "dialect/database.h"
#include "store/actions.h"
#include "store/actions_internal.h"
#include "store/claims_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// The first bytes of a reply as a text column can hold them: invalid UTF-8
// and NUL bytes (which neither engine's text keeps) become U+FFFD, so
// recording an outcome never fails on what a target answered.
std::string storablePrefix(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const std::size_t n = base::ValidUTF8Prefix(raw);
    if (n == 0 || (n == 1 && raw.front() == '\0')) {
      out.append(base::kReplacementChar);
      raw.remove_prefix(1);
      continue;
    }
    out.append(raw.substr(0, n));
    raw.remove_prefix(n);
  }
  return out;
}

// A status code of 0 is stored as NULL; ListActionExecutions reads NULL back as 0.
dialect::Value codeOrNull(std::int64_t status_code) {
  return status_code == 0 ? dialect::Value() : dialect::Value(status_code);
}

// An empty string is stored as NULL; the listing reads a NULL error back as "".
dialect::Value textOrNull(std::string_view s) { return s.empty() ? dialect::Value() : dialect::Value(s); }

// A due row whose sealed values cannot be opened.
struct DecryptFailure {
  std::string id;
  std::string msg;
};

}  // namespace

// Claims up to limit rows for one worker under a fresh token. A row qualifies only when it is
// pending, due by now, and not held by an unexpired lease, and when its action is enabled.
// Qualifying rows are taken earliest due first and held until now + lease. The three pick_args
// bind the two now placeholders and the LIMIT, in that order.
std::vector<DueActionExecution> Store::DueActionExecutions(std::int64_t now, std::int64_t limit, std::int64_t lease) {
  const std::string claim = internal::newClaimToken();
  const dialect::Value pick_args[] = {dialect::Value(now), dialect::Value(now), dialect::Value(limit)};
  std::vector<std::string> ids;
  for (const dialect::Row& r : internal::claimDue(
           *db_, "action_executions",
           "SELECT e.id FROM action_executions e JOIN actions a ON a.id = e.action_id "
           "WHERE e.status = 'pending' AND e.next_attempt_at <= ? AND e.claimed_until <= ? AND a.enabled = 1 "
           "ORDER BY e.next_attempt_at LIMIT ?",
           pick_args, "id", claim, now + lease, now)) {
    ids.push_back(r.Text(0));
  }
  // Nothing claimed means no second query and no failures to record.
  if (ids.empty()) return {};
  // The action as it stands now, read for the rows this claim holds.
  std::vector<std::pair<std::int64_t, DueActionExecution>> claimed;  // by due time
  std::vector<DecryptFailure> failures;
  // Action columns are read now, after claiming, so an action edited since the row was queued is
  // sent as it currently stands.
  internal::queryForIDs(
      *db_,
      "SELECT e.id, e.action_id, e.alert_id, a.project, e.event, a.method, a.url, a.headers_json, a.body, "
      "a.timeout_seconds, e.attempts, e.next_attempt_at FROM action_executions e JOIN actions a ON a.id = e.action_id "
      "WHERE e.id IN (",
      ids, [&](const dialect::Row& r) {
        DueActionExecution d;
        d.ID = r.Text(0);
        d.Claim = claim;
        // Each sealed value is opened on its own. The first failure records a message prefixed
        // with the value's name and skips the row, so it is not returned to the caller.
        try {
          d.Headers = openActionHeaders(internals(), r.Text(7));
        } catch (const base::Error& e) {
          failures.push_back({d.ID, std::string("headers: ") + e.what()});
          return;
        }
        try {
          d.Body = internals().openSecret(r.Text(8));
        } catch (const base::Error& e) {
          failures.push_back({d.ID, std::string("body: ") + e.what()});
          return;
        }
        try {
          d.URL = openActionURL(internals(), r.Text(1), r.Text(6));
        } catch (const base::Error& e) {
          failures.push_back({d.ID, std::string("url: ") + e.what()});
          return;
        }
        // Plain columns are copied only once all three sealed values have opened.
        d.ActionID = r.Text(1);
        d.AlertID = r.Text(2);
        d.Project = r.Text(3);
        d.Event = r.Text(4);
        d.Method = r.Text(5);
        d.TimeoutSeconds = r.Int(9);
        d.Attempts = r.Int(10);
        claimed.emplace_back(r.Int(11), std::move(d));
      });
  // A value that cannot be opened now will not open on a retry either:
  // the row fails at once and is never sent.
  for (const DecryptFailure& f : failures) MarkActionFailed(f.id, claim, f.msg, 0, "", now, 1, 0, now);
  return internal::inClaimOrder(std::move(claimed), [](const DueActionExecution& d) { return d.ID; });
}

void Store::ReleaseActionExecutions(std::string_view claim, const std::vector<std::string>& ids) {
  // Hands the listed rows back under this token, so only rows still held by it are released.
  internal::releaseClaimed(*db_, "action_executions", claim, ids);
}

void Store::MarkActionOK(std::string_view id, std::string_view claim, std::int64_t status_code,
                         std::string_view response_prefix, std::int64_t duration_ms, std::int64_t now) {
  // The update only matches while the row is still held by this claim; if the claim no longer
  // holds the row, no row changes and no error is raised. A success clears any earlier error and
  // the claim.
  db_->Exec(
      "UPDATE action_executions SET status = 'ok', status_code = ?, response_prefix = ?, error = NULL, "
      "attempts = attempts + 1, duration_ms = ?, executed_at = ?, claimed_by = '', claimed_until = 0 "
      "WHERE id = ? AND claimed_by = ?",
      {codeOrNull(status_code), storablePrefix(response_prefix), duration_ms, now, id, claim});
}

void Store::MarkActionFailed(std::string_view id, std::string_view claim, std::string_view error,
                             std::int64_t status_code, std::string_view response_prefix, std::int64_t next_attempt_at,
                             std::int64_t max_attempts, std::int64_t duration_ms, std::int64_t now) {
  // A connection failure keeps the last reply's code and prefix.
  db_->Exec(
      "UPDATE action_executions SET "
      "status = CASE WHEN attempts + 1 >= ? THEN 'failed' ELSE 'pending' END, "
      "status_code = CASE WHEN ? <> 0 THEN ? ELSE status_code END, "
      "response_prefix = CASE WHEN ? <> 0 THEN ? ELSE response_prefix END, "
      "attempts = attempts + 1, error = ?, next_attempt_at = ?, duration_ms = ?, executed_at = ?, "
      "claimed_by = '', claimed_until = 0 WHERE id = ? AND claimed_by = ?",
      {max_attempts, status_code, status_code, status_code, storablePrefix(response_prefix), error, next_attempt_at,
       duration_ms, now, id, claim});
}

void Store::InsertManualExecution(std::string_view action_id, std::int64_t status_code,
                                  std::string_view response_prefix, std::string_view error, std::int64_t duration_ms,
                                  std::int64_t now) {
  // Records a finished test call as one completed attempt, 'ok' when error is empty and 'failed'
  // otherwise. Since the row is never 'pending', the claim query never picks it up.
  db_->Exec(
      "INSERT INTO action_executions (id, action_id, alert_id, event, status, status_code, response_prefix, error, "
      "attempts, next_attempt_at, duration_ms, executed_at, created_at, triggered_by) "
      "VALUES (?, ?, 'test', 'alert.test', ?, ?, ?, ?, 1, ?, ?, ?, ?, 'test')",
      {base::RandomHex(16), action_id, error.empty() ? "ok" : "failed", codeOrNull(status_code),
       storablePrefix(response_prefix), textOrNull(error), now, duration_ms, now, now});
}

void Store::InsertAlertRunExecution(std::string_view action_id, std::string_view alert_id, std::string_view run_by,
                                    std::int64_t status_code, std::string_view response_prefix,
                                    std::string_view error, std::int64_t duration_ms, std::int64_t now) {
  // Same shape as a test call, but tied to a real alert with event 'alert.manual' and the caller
  // recorded in run_by.
  db_->Exec(
      "INSERT INTO action_executions (id, action_id, alert_id, event, status, status_code, response_prefix, error, "
      "attempts, next_attempt_at, duration_ms, executed_at, created_at, triggered_by, run_by) "
      "VALUES (?, ?, ?, 'alert.manual', ?, ?, ?, ?, 1, ?, ?, ?, ?, 'manual', ?)",
      {base::RandomHex(16), action_id, alert_id, error.empty() ? "ok" : "failed", codeOrNull(status_code),
       storablePrefix(response_prefix), textOrNull(error), now, duration_ms, now, now, run_by});
}

std::vector<ActionExecution> Store::ListActionExecutions(std::string_view project, std::string_view action_id,
                                                         std::int64_t limit) {
  std::vector<ActionExecution> out;
  // The join on actions scopes the log to the project, so an action id of another project lists
  // nothing. Rows come newest first, with ties broken by id.
  for (const dialect::Row& r : db_->Query(
           "SELECT e.id, e.action_id, e.alert_id, e.event, e.status, e.status_code, e.response_prefix, e.error, "
           "e.attempts, e.duration_ms, e.executed_at, e.created_at, e.triggered_by, e.run_by "
           "FROM action_executions e JOIN actions a ON a.id = e.action_id "
           "WHERE e.action_id = ? AND a.project = ? ORDER BY e.created_at DESC, e.id DESC LIMIT ?",
           {action_id, project, limit})) {
    ActionExecution x;
    x.ID = r.Text(0);
    x.ActionID = r.Text(1);
    x.AlertID = r.Text(2);
    x.Event = r.Text(3);
    x.Status = r.Text(4);
    x.StatusCode = r.OptInt(5).value_or(0);
    x.ResponsePrefix = r.OptText(6).value_or("");
    x.Error = r.OptText(7).value_or("");
    x.Attempts = r.Int(8);
    x.DurationMS = r.OptInt(9).value_or(0);
    x.ExecutedAt = r.OptInt(10).value_or(0);
    x.CreatedAt = r.Int(11);
    x.Trigger = r.Text(12);
    x.RunBy = r.Text(13);
    out.push_back(std::move(x));
  }
  return out;
}

bool Store::RequeueActionExecution(std::string_view id, std::int64_t now) {
  // Puts a row back in the queue, due now with attempts reset to 0; a row already 'ok' is refused
  // and the call returns false. Claim columns are not touched, so an unexpired lease still keeps
  // the row from being claimed until it ends.
  return db_->Exec(
                "UPDATE action_executions SET status = 'pending', attempts = 0, next_attempt_at = ? "
                "WHERE id = ? AND status <> 'ok'",
                {now, id})
             .rows_affected == 1;
}

std::optional<std::int64_t> Store::ActionsDue() {
  // Over pending rows of enabled actions, takes the smallest value of the kDueOrLeaseEnd
  // expression; with no such rows MIN yields NULL and the result is empty.
  return db_->QueryRow("SELECT MIN(" + std::string(internal::kDueOrLeaseEnd) +
                       ") FROM action_executions q JOIN actions a ON a.id = q.action_id "
                       "WHERE q.status = 'pending' AND a.enabled = 1")
      .OptInt(0);
}

}  // namespace vn::store
