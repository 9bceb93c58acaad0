/*
 * Runs one tenant's queued tracker jobs. DrainIssueJobs claims due jobs one at a time through the
 * store and hands each to runIssueJob, which builds a Client from the tracker's stored settings
 * and opens, reopens, declines or resolves the linked issue. It then marks the job done or failed
 * and sets or clears the tracker's last error. issueText and incidentPortalURL produce the wording
 * of a new issue. repoPublicNow decides whether incident detail may be posted, and a map guarded
 * by mu_ keeps, across passes, when each tracker's visibility was last read.
 */
#include "tracker/drain.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <vector>

#include "base/log.h"
#include "obs/registry.h"
#include "store/claims.h"
#include "store/incidents.h"
#include "store/issue_trackers.h"
#include "store/store.h"
#include "tracker/client.h"

namespace vn::tracker {
namespace {

// Thrown by runIssueJob when the options carry no transport; DrainIssueJobs returns before any job
// in that case, so only direct callers of runIssueJob meet it.
const base::Error errNoClient = base::Error::Sentinel("no client");

// The function-local static registers the counter once, on first use; the drain labels it by
// result, "done" or "failed".
const obs::Counter& jobsTotal() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_issue_jobs_total", "Issue tracker jobs run by the issue drain, by result.");
  return counter;
}

// "2025-01-07 09:30 UTC".
std::string utcMinute(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // gmtime_r fills broken-down UTC; tm_year counts from 1900 and tm_mon from zero, hence the +1900
  // and +1, and seconds are dropped.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Stands in for an empty cause or fix in the resolve comment, so a fix without a cause reads
// "**Cause:** —".
std::string orDash(const std::string& s) { return s.empty() ? "\u2014" : s; }

}  // namespace

// Without an origin the result is empty, and issueText then adds no link; origin O, tenant T and
// number 7 give "O/t/T/incidents/7".
std::string incidentPortalURL(std::string_view origin, std::string_view tenant_id, std::int64_t number) {
  if (origin.empty()) return "";
  return fmt::format("{}/t/{}/incidents/{}", origin, tenant_id, number);
}

IssueText issueText(store::Store& st, bool repo_public, const store::IncidentListItem& inc,
                    std::string_view portal_url) {
  IssueText out;
  // An issue title is plain text: the stored title is kept escaped for HTML.
  out.title = inc.Fields.Reference + ": " + store::PlainIncidentText(inc.Report.Title);
  // The public form holds no reference, severity, start time or alerts.
  if (repo_public) {
    out.body = "Tracked in vigilnest";
    if (!portal_url.empty()) out.body += ": " + std::string(portal_url);
    return out;
  }
  // Private form: bold reference, then the severity after a middle dot when set, then an em dash
  // and the start minute.
  out.body = "**" + inc.Fields.Reference + "**";
  if (!inc.Fields.Severity.empty()) out.body += " \u00b7 " + inc.Fields.Severity;
  out.body += " \u2014 started " + utcMinute(inc.Fields.StartedAt);
  if (!portal_url.empty()) out.body += fmt::format("\n\n[Open in vigilnest]({})", portal_url);
  std::vector<store::IncidentAlert> alerts;
  // A failed alert read is logged and the issue goes out without the alert list instead of failing
  // the job.
  try {
    alerts = st.IncidentAlerts(inc.Report.ID);
  } catch (const base::Error& e) {
    base::Log("issue text (tenant {}): incident {} alerts: {}", st.TenantID(), inc.Report.ID, e.what());
  }
  if (!alerts.empty()) {
    out.body += "\n\nAlerts:";
    for (const store::IncidentAlert& a : alerts) {
      // One bullet per alert: rule in backticks, project in parentheses, and the minute it opened.
      out.body += fmt::format("\n- `{}` ({}), opened {}", a.Rule, a.Project, utcMinute(a.OpenedAt));
    }
  }
  return out;
}

bool IssueDrain::repoPublicNow(const base::Context& ctx, const std::string& tenant_id, store::Store& st,
                               const store::IssueTracker& t, std::int64_t now) {
  // A stored public flag short-circuits with no network read, so a tracker once marked public is
  // never read again.
  if (t.RepoPublic) return true;
  // Tenant and tracker together key the map, because one IssueDrain serves passes over several
  // tenants.
  const std::string key = tenant_id + "|" + t.ID;
  std::int64_t read_at = t.UpdatedAt;  // every save probes the repository
  {
    std::lock_guard<std::mutex> l(mu_);
    // The reading counts from the later of the tracker's last save and this drain's last read of
    // it.
    if (auto it = visibility_read_.find(key); it != visibility_read_.end()) read_at = std::max(read_at, it->second);
  }
  // With the default 3600: saved at T, a job at T+10 trusts the stored private flag and makes no
  // call, while one at T+7200 reads the repository again.
  if (now - read_at < options_.visibility_max_age) return false;
  // A repository made public since it was saved must not be sent the
  // incident's cause, fix and alerts: an unreadable visibility fails the
  // job rather than posting detail blind.
  const bool is_public = Client(*options_.transport, {t.Provider, t.BaseURL, t.Repo, t.Token}).Repository(ctx);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Emptying the whole map at the cap bounds its size; each tracker then falls back to its
    // UpdatedAt and is read again once that is old enough.
    if (visibility_read_.size() >= kMaxVisibilityEntries) visibility_read_.clear();
    // Only reached when the read succeeded: a throwing read records nothing, so the next job tries
    // again.
    visibility_read_[key] = now;
  }
  if (is_public) {
    try {
      // Only a public reading is saved; a private one lives just in the map. A failed save is
      // logged and the true answer is still returned, so this job posts no detail.
      store::SetIssueTrackerVisibility(st, t.ID, true);
    } catch (const base::Error& e) {
      base::Log("issue drain (tenant {}): tracker {}: store its visibility: {}", tenant_id, t.ID, e.what());
    }
  }
  return is_public;
}

void IssueDrain::runIssueJob(const base::Context& ctx, const std::string& tenant_id, store::Store& st,
                             std::int64_t now, const store::IssueJob& job) {
  // A read failure here propagates as the job's failure, like every throw below.
  const store::IssueTracker t = store::IssueTrackerWithToken(st, job.TrackerID);
  if (options_.transport == nullptr) throw errNoClient;
  const Client client(*options_.transport, {t.Provider, t.BaseURL, t.Repo, t.Token});
  std::optional<store::IncidentListItem> inc = st.IncidentOf(job.IncidentID);
  if (!inc) throw store::ErrIncidentNotFound;
  // The deadline is derived from the pass's ctx, so ending the pass also ends this job's calls.
  const base::Context call = base::Context::WithTimeout(ctx, options_.call_timeout);

  if (job.Action == "create") {
    // An existing link makes a create job a no-op that still counts as done, so a duplicate create
    // job opens no second issue.
    if (store::TrackerIssue(st, job.IncidentID, t.ID)) return;
    const bool is_public = repoPublicNow(call, tenant_id, st, t, now);
    const IssueText text =
        issueText(st, is_public, *inc, incidentPortalURL(options_.portal_origin, tenant_id, inc->Fields.Number));
    const CreatedIssue issue = client.Create(call, text.title, text.body, t.Labels);
    store::IncidentLink link;
    link.TrackerID = t.ID;
    link.Provider = t.Provider;
    link.Repo = t.Repo;
    link.Kind = "issue";
    link.Number = issue.Number;
    link.URL = issue.URL;
    link.ActorType = "system";
    // The link is written only after Create succeeded and returned the issue's number and URL.
    store::AddIncidentLink(st, job.IncidentID, link, now);
    return;
  }
  // Follow-ups need the linked issue; without a link the job ends quietly and counts as done.
  const std::optional<std::int64_t> number = store::TrackerIssue(st, job.IncidentID, t.ID);
  if (!number) return;
  // An action other than reopen, decline or resolve does nothing and the job counts as done.
  if (job.Action == "reopen") {
    client.Reopen(call, *number);
    client.Comment(call, *number, "Reopened in vigilnest.");
  } else if (job.Action == "decline") {
    try {
      client.Comment(call, *number, "Declined in vigilnest: not an incident, or a duplicate.");
    } catch (const base::Error& e) {
      // Only the close decides the outcome; the comment is a courtesy.
      base::Log("issue drain (tenant {}): job {}: decline comment: {}", tenant_id, job.ID, e.what());
    }
    // Judging by the tests, true closes the issue as not planned; the resolve path's false closes
    // it as completed.
    client.Close(call, *number, true);
  } else if (job.Action == "resolve") {
    std::string comment = "Resolved in vigilnest.";
    if (!inc->Fields.Cause.empty() || !inc->Fields.Fix.empty()) {
      // Visibility is only read when there is detail to post, so a resolve with neither cause nor
      // fix makes no repository read.
      if (!repoPublicNow(call, tenant_id, st, t, now)) {
        comment = fmt::format("Resolved in vigilnest.\n\n**Cause:** {}\n\n**Fix:** {}", orDash(inc->Fields.Cause),
                              orDash(inc->Fields.Fix));
      }
    }
    client.Comment(call, *number, comment);
    if (t.CloseOnResolve) client.Close(call, *number, false);
  }
}

int IssueDrain::DrainIssueJobs(const base::Context& ctx, const std::string& tenant_id, store::Store& st,
                               std::int64_t now, const drain::YieldFn& yield) {
  // A null transport returns before anything is claimed, leaving every job due.
  if (options_.transport == nullptr) return 0;
  // One job claimed at a time, held for the calls of that job alone: a
  // daemon that dies in the middle of a pass holds up only the job it was
  // running, and no longer than a job may take.
  const std::int64_t lease = store::ClaimLeaseSeconds(options_.call_timeout);
  int ran = 0;
  // The batch counts failed jobs too, because ran is incremented before the job runs.
  while (ran < options_.batch) {
    if (ctx.Done()) break;
    // yield is consulted only after the first job, so a pass whose ctx has not ended runs at least
    // one due job.
    if (ran > 0 && yield && yield()) break;
    const std::vector<store::IssueJob> due = store::DueIssueJobs(st, now, 1, lease);
    if (due.empty()) break;
    const store::IssueJob& job = due.front();
    ++ran;
    try {
      runIssueJob(ctx, tenant_id, st, now, job);
    } catch (const base::Error& e) {
      // issueErrorText gives the short message that is stored on the job, the tracker and the
      // event; e.what() goes only to the log.
      const std::string message = issueErrorText(e);
      base::Log("issue drain (tenant {}): job {} ({} of incident {}, tracker {}, attempt {}): {}: {}", tenant_id,
                job.ID, job.Action, job.IncidentID, job.TrackerID, job.Attempts + 1, message, e.what());
      jobsTotal().Inc({"result", "failed"});
      bool final = false;
      try {
        // FailIssueJob answers whether this was the last attempt; if recording fails, final stays
        // false and no issue_failed event is written.
        final = store::FailIssueJob(st, job, message, now);
      } catch (const base::Error& fe) {
        base::Log("issue drain (tenant {}): job {}: record failure: {}", tenant_id, job.ID, fe.what());
      }
      store::SetIssueTrackerError(st, job.TrackerID, message);
      // After the last attempt the incident gets one issue_failed event naming the tracker, the
      // action and the short error.
      if (final) {
        base::JsonValue data = base::JsonValue::Map();
        data.Add("tracker_id", base::JsonValue::String(job.TrackerID));
        data.Add("action", base::JsonValue::String(job.Action));
        data.Add("error", base::JsonValue::String(message));
        try {
          st.RecordIncidentEvent(job.IncidentID, "issue_failed", "", "system", now, &data);
        } catch (const base::Error& ee) {
          base::Log("issue drain (tenant {}): job {}: record issue_failed: {}", tenant_id, job.ID, ee.what());
        }
      }
      // A failed job skips the done count and FinishIssueJob.
      continue;
    }
    // The job is counted done before it is marked finished; a failure to mark it is only logged.
    jobsTotal().Inc({"result", "done"});
    try {
      store::FinishIssueJob(st, job);
    } catch (const base::Error& e) {
      base::Log("issue drain (tenant {}): job {}: mark done: {}", tenant_id, job.ID, e.what());
    }
    // A success clears whatever error an earlier failure left on the tracker.
    store::SetIssueTrackerError(st, job.TrackerID, "");
  }
  return ran;
}

}  // namespace vn::tracker
