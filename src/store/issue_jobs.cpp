// The issue job queue: the calls owed to trackers, queued after an incident
// change has committed and worked off by the issue drain with back-off.
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/backoff.h"
#include "base/log.h"
#include "base/random.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/claims_internal.h"
#include "store/incidents.h"
#include "store/issue_trackers.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

constexpr std::string_view kJobColumns =
    "id, incident_id, tracker_id, action, status, attempts, last_error, next_attempt_at";

// Jobs that could not be queued: each is logged once and counted here, so
// a lost job is seen even though the incident change it follows stands.
const obs::Counter& queueFailures() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_issue_job_queue_failures_total", "Issue tracker jobs that could not be queued, by action.");
  return counter;
}

IssueJob scanJob(const dialect::Row& r) {
  IssueJob j;
  j.ID = r.Text(0);
  j.IncidentID = r.Text(1);
  j.TrackerID = r.Text(2);
  j.Action = r.Text(3);
  j.Status = r.Text(4);
  j.Attempts = r.Int(5);
  j.LastError = r.Text(6);
  j.NextAttemptAt = r.Int(7);
  return j;
}

void enqueueIssueJob(Store& st, std::string_view incident_id, std::string_view tracker_id, std::string_view action,
                     std::int64_t now) {
  st.DB().Exec("INSERT INTO issue_jobs (id, incident_id, tracker_id, action, status, attempts, next_attempt_at, "
               "last_error, created_at) VALUES (?, ?, ?, ?, 'pending', 0, ?, '', ?)",
               {base::RandomHex(12), incident_id, tracker_id, action, now, now});
}

void noteQueueFailure(Store& st, std::string_view incident_id, std::string_view tracker_id, std::string_view action,
                      const base::Error& e) {
  base::Log("issue jobs (tenant {}): queue {} of incident {} for tracker {}: {}", st.TenantID(), action, incident_id,
            tracker_id.empty() ? "(any)" : tracker_id, e.what());
  queueFailures().Inc({"action", action});
}

}  // namespace

void StoreInternal::queueIssuesOnOpen(std::string_view incident_id, std::int64_t now) {
  // An incident change is never undone because its issues could not be
  // queued; every failure is logged and counted instead.
  std::optional<IncidentListItem> inc;
  std::vector<IssueTracker> trackers;
  try {
    inc = IncidentOf(incident_id);
    if (!inc || inc->Fields.State != "open") return;
    trackers = ListIssueTrackers(*this);
  } catch (const base::Error& e) {
    return noteQueueFailure(*this, incident_id, "", "create", e);
  }
  const int rank = severityRank(inc->Fields.Severity);
  for (const IssueTracker& t : trackers) {
    if (t.Trigger != "on_open") continue;
    // Without a severity an incident ranks 0 and misses every minimum.
    if (!t.MinSeverity.empty() && rank < severityRank(t.MinSeverity)) continue;
    try {
      if (TrackerIssue(*this, incident_id, t.ID)) continue;
      enqueueIssueJob(*this, incident_id, t.ID, "create", now);
    } catch (const base::Error& e) {
      noteQueueFailure(*this, incident_id, t.ID, "create", e);
    }
  }
}

void StoreInternal::queueIssueFollowUp(std::string_view incident_id, std::string_view action, std::int64_t now) {
  std::vector<std::string> trackers;
  try {
    for (const dialect::Row& r : db_->Query(
             "SELECT DISTINCT tracker_id FROM incident_links WHERE incident_id = ? AND tracker_id <> ''",
             {incident_id})) {
      trackers.push_back(r.Text(0));
    }
  } catch (const base::Error& e) {
    return noteQueueFailure(*this, incident_id, "", action, e);
  }
  for (const std::string& t : trackers) {
    try {
      enqueueIssueJob(*this, incident_id, t, action, now);
    } catch (const base::Error& e) {
      noteQueueFailure(*this, incident_id, t, action, e);
    }
  }
}

void EnqueueIssueCreate(Store& st, std::string_view incident_id, std::string_view tracker_id, std::int64_t now) {
  (void)IssueTrackerWithToken(st, tracker_id);
  if (TrackerIssue(st, incident_id, tracker_id)) return;
  enqueueIssueJob(st, incident_id, tracker_id, "create", now);
}

std::vector<IssueJob> DueIssueJobs(Store& st, std::int64_t now, std::int64_t limit, std::int64_t lease) {
  const std::string claim = internal::newClaimToken();
  const dialect::Value pick_args[] = {dialect::Value(now), dialect::Value(now), dialect::Value(limit)};
  std::vector<std::pair<std::int64_t, IssueJob>> claimed;  // by creation time
  for (const dialect::Row& r :
       internal::claimDue(st.DB(), "issue_jobs",
                          "SELECT id FROM issue_jobs WHERE status = 'pending' AND next_attempt_at <= ? "
                          "AND claimed_until <= ? ORDER BY created_at, id LIMIT ?",
                          pick_args, std::string(kJobColumns) + ", created_at", claim, now + lease, now)) {
    IssueJob j = scanJob(r);
    j.Claim = claim;
    claimed.emplace_back(r.Int(8), std::move(j));
  }
  return internal::inClaimOrder(std::move(claimed), [](const IssueJob& j) { return j.ID; });
}

std::optional<std::int64_t> IssueJobsDue(Store& st) {
  std::optional<dialect::Row> r = st.DB().QueryOne("SELECT MIN(" + std::string(internal::kDueOrLeaseEnd) +
                                                   ") FROM issue_jobs q WHERE q.status = 'pending'");
  if (!r || r->IsNull(0)) return std::nullopt;
  return r->Int(0);
}

void FinishIssueJob(Store& st, const IssueJob& job) {
  st.DB().Exec("UPDATE issue_jobs SET status = 'done', last_error = '', claimed_by = '', claimed_until = 0 "
               "WHERE id = ? AND claimed_by = ?",
               {job.ID, job.Claim});
}

bool FailIssueJob(Store& st, const IssueJob& job, std::string_view message, std::int64_t now) {
  const std::int64_t n = job.Attempts;
  if (n + 1 >= kMaxIssueJobAttempts) {
    try {
      st.DB().Exec("UPDATE issue_jobs SET status = 'failed', attempts = ?, last_error = ?, claimed_by = '', "
                   "claimed_until = 0 WHERE id = ? AND claimed_by = ?",
                   {n + 1, message, job.ID, job.Claim});
    } catch (const base::Error& e) {
      // The job has had its tries either way: its failure is still reported.
      base::Log("issue job {} (tenant {}): mark failed: {}", job.ID, st.TenantID(), e.what());
    }
    return true;
  }
  // 1 min doubled per attempt, no ceiling: the attempts end at
  // kMaxIssueJobAttempts, whose last wait is 64 min.
  const std::int64_t wait =
      std::chrono::duration_cast<std::chrono::seconds>(base::Backoff(std::chrono::minutes(1), base::Duration::max(), n))
          .count();
  st.DB().Exec("UPDATE issue_jobs SET attempts = ?, last_error = ?, next_attempt_at = ?, claimed_by = '', "
               "claimed_until = 0 WHERE id = ? AND claimed_by = ?",
               {n + 1, message, now + wait, job.ID, job.Claim});
  return false;
}

std::int64_t RetryIssueJobs(Store& st, std::string_view incident_id, std::int64_t now) {
  return st.DB()
      .Exec("UPDATE issue_jobs SET status = 'pending', attempts = 0, next_attempt_at = ? "
            "WHERE incident_id = ? AND status = 'failed'",
            {now, incident_id})
      .rows_affected;
}

std::vector<IssueJob> IncidentIssueJobs(Store& st, std::string_view incident_id) {
  std::vector<IssueJob> out;
  for (const dialect::Row& r : st.DB().Query("SELECT " + std::string(kJobColumns) +
                                                 " FROM issue_jobs WHERE incident_id = ? AND status <> 'done' "
                                                 "ORDER BY created_at, id",
                                             {incident_id})) {
    out.push_back(scanJob(r));
  }
  return out;
}

}  // namespace vn::store
