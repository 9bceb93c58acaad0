// Issue trackers of a tenant store: the GitHub and GitLab trackers with
// their sealed token and webhook secret, the issues and pull or merge
// requests linked to incidents, the queue of calls still owed to trackers,
// and the inbound webhook deliveries already accepted. Incident changes
// queue jobs through the store's own hooks after they commit; the issue
// drain works the queue off.
//
//   store::IssueTracker t = store::SaveIssueTracker(st, tracker, now);   // sealed at rest
//   store::EnqueueIssueCreate(st, incident_id, t.ID, now);
//   for (const store::IssueJob& j : store::DueIssueJobs(st, now, 1, lease)) { ... }   // claimed
//
// Every operation works on one tenant's database, each statement on its
// own. Storage errors are thrown as they come unless said otherwise.
//
// Thread-safety: plain values; the operations are as thread-safe as Store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "valid/record.h"

namespace vn::store {

class Store;

// "store: unknown issue tracker".
extern const base::Error ErrIssueTrackerNotFound;

// The most trackers a team may hold.
inline constexpr std::int64_t kMaxIssueTrackers = 10;
// A job is tried at most this many times.
inline constexpr std::int64_t kMaxIssueJobAttempts = 8;
// Delivery records older than this are purged by the next claim.
inline constexpr std::int64_t kIssueWebhookDeliveryKeepSeconds = 30 * 24 * 3600;

struct IssueTracker {
  std::string ID{};
  std::string Provider{};  // "github", "gitlab"
  std::string BaseURL{};   // empty: the public service
  std::string Repo{};
  std::string Token{};  // plain text only when asked for; never in JSON
  std::vector<std::string> Labels{};
  std::string Trigger{};      // "on_open", "manual"
  std::string MinSeverity{};  // "sev1".."sev3", or empty
  bool CloseOnResolve = false;
  bool RepoPublic = false;
  std::string CreatedBy{};
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::string LastError{};
  std::string WebhookSecret{};  // plain text only when asked for; never in JSON
  bool WebhookSecretSet = false;
  std::string WebhookPath{};  // "/v1/issue-webhooks/<tenant>/<tracker>"; not stored

  static const valid::Fields<IssueTracker>& Describe();
};

struct IncidentLink {
  std::string ID{};
  std::string TrackerID{};  // empty: added by a member by its address
  std::string Provider{};
  std::string Repo{};
  std::string Kind{};  // "issue", "pull"
  std::int64_t Number = 0;
  std::string URL{};
  std::string CreatedBy{};
  std::string ActorType{};  // "human", "system"
  std::int64_t CreatedAt = 0;

  static const valid::Fields<IncidentLink>& Describe();
};

struct IssueJob {
  std::string ID{};
  std::string IncidentID{};  // never in JSON
  std::string TrackerID{};
  std::string Action{};  // "create", "resolve", "decline", "reopen"
  std::string Status{};  // "pending", "done", "failed"
  std::int64_t Attempts = 0;
  std::string LastError{};
  std::int64_t NextAttemptAt = 0;  // never in JSON
  // The claim that holds a due job for its run (store/claims.h); empty on
  // jobs read otherwise. Never in JSON.
  std::string Claim{};

  static const valid::Fields<IssueJob>& Describe();
};

// An incident linked to an issue or request, as the inbound webhooks find it.
struct LinkedIncident {
  std::string IncidentID{};
  std::string Repo{};
  std::string URL{};
};

// "sev1" 3, "sev2" 2, "sev3" 1, anything else 0.
int severityRank(std::string_view severity);

// --- Trackers ------------------------------------------------------------

// Oldest first; token and secret left empty.
std::vector<IssueTracker> ListIssueTrackers(Store& st);
// With token and webhook secret opened. Throws ErrIssueTrackerNotFound, or
// the opening error of a sealed value (no key, damaged value).
IssueTracker IssueTrackerWithToken(Store& st, std::string_view id);
// Creates (empty ID; QuotaError "max_issue_trackers" at kMaxIssueTrackers)
// or updates (ErrIssueTrackerNotFound) the tracker; an empty Token on update
// keeps the stored one. Answers the stored tracker without its secrets.
IssueTracker SaveIssueTracker(Store& st, const IssueTracker& tracker, std::int64_t now);
// Deletes the tracker with its pending jobs and delivery records; links and
// finished jobs stay. Throws ErrIssueTrackerNotFound.
void DeleteIssueTracker(Store& st, std::string_view id);
// Writes last_error; a failure is logged, never thrown.
void SetIssueTrackerError(Store& st, std::string_view id, std::string_view message);
// Records a fresh reading of the repository's visibility (repo_public
// alone: neither updated_at nor last_error change).
void SetIssueTrackerVisibility(Store& st, std::string_view id, bool repo_public);
// Seals and stores a new webhook secret. Throws ErrIssueTrackerNotFound.
void SetIssueWebhookSecret(Store& st, std::string_view id, std::string_view secret, std::int64_t now);

// --- Links ---------------------------------------------------------------

// Stores the link and records its timeline event ("issue_opened" for a
// tracker's link, "linked" for a member's). An address the incident already
// has is not stored again: the given link comes back unchanged.
IncidentLink AddIncidentLink(Store& st, std::string_view incident_id, IncidentLink link, std::int64_t now);
// Deletes a member's link; false when there is none (or it is a tracker's).
bool RemoveIncidentLink(Store& st, std::string_view incident_id, std::string_view link_id);
std::vector<IncidentLink> IncidentLinks(Store& st, std::string_view incident_id);
// The number of the oldest link of the incident made by the tracker.
std::optional<std::int64_t> TrackerIssue(Store& st, std::string_view incident_id, std::string_view tracker_id);

// --- Jobs ----------------------------------------------------------------

// Queues a "create" job unless the incident already has the tracker's
// issue. Throws ErrIssueTrackerNotFound.
void EnqueueIssueCreate(Store& st, std::string_view incident_id, std::string_view tracker_id, std::int64_t now);
// Claims, in one statement, pending jobs due at `now` that no live claim
// holds, oldest first, at most `limit`, for `lease` seconds
// (store/claims.h), and answers them with their claim. Of two callers
// racing, here or on another daemon, each job goes to one.
std::vector<IssueJob> DueIssueJobs(Store& st, std::int64_t now, std::int64_t limit, std::int64_t lease);
// The earliest time a pending job is due, or, when a claim holds it, its
// lease ends; nullopt when none.
std::optional<std::int64_t> IssueJobsDue(Store& st);
// Marks the job done, when its claim (job.Claim; empty: no claim) still
// holds it; a job another claim holds is left alone. Ends the claim.
void FinishIssueJob(Store& st, const IssueJob& job);
// Counts a failure, held as for FinishIssueJob; answers true when the job
// is now failed for good (kMaxIssueJobAttempts reached), else it waits
// 60 s x 2^attempts.
bool FailIssueJob(Store& st, const IssueJob& job, std::string_view message, std::int64_t now);
// Failed jobs of the incident back to pending; answers how many.
std::int64_t RetryIssueJobs(Store& st, std::string_view incident_id, std::int64_t now);
// The incident's jobs not done, oldest first.
std::vector<IssueJob> IncidentIssueJobs(Store& st, std::string_view incident_id);

// --- Inbound webhook deliveries ------------------------------------------

// Purges the tracker's records older than kIssueWebhookDeliveryKeepSeconds,
// then claims the delivery: false when its identifier or its body digest
// was seen before for the tracker.
bool ClaimIssueWebhookDelivery(Store& st, std::string_view tracker_id, std::string_view delivery_id,
                               std::string_view body_sha256, std::int64_t now);
void ReleaseIssueWebhookDelivery(Store& st, std::string_view tracker_id, std::string_view delivery_id);
std::int64_t IssueWebhookDeliveries(Store& st, std::string_view tracker_id);
// Incidents linked to (provider, any of `repos` without regard to case,
// kind, number), each once, by link age.
std::vector<LinkedIncident> IncidentsLinkedTo(Store& st, std::string_view provider,
                                              const std::vector<std::string>& repos, std::string_view kind,
                                              std::int64_t number);

}  // namespace vn::store
