// The issue drain: one pass over one tenant's queue of tracker calls. It
// opens an issue for an incident, comments on it and closes it when the
// incident is resolved or declined, and reopens it when the incident is
// reopened, with back-off between tries and a final "issue_failed" event
// after the last. It runs on a drain scheduler of its own, never inside the
// escalation pass, so a slow or hanging tracker holds up no tenant's paging.
//
//   tracker::IssueDrain drain({.transport = transport.get(), .portal_origin = origin});
//   drain.DrainIssueJobs(ctx, tenant_id, store, now, yield);   // per tenant, from the scheduler
//
// Each job is claimed before it runs (store/claims.h), so passes of several
// daemons over one tenant run it once; a job that was running when its
// daemon died is run again by another once its lease ends.
//
// Thread-safety: an IssueDrain may run passes over different tenants at
// once; the scheduler runs one pass per tenant at a time. The transport
// must outlive the drain.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "drain/scheduler.h"

namespace vn::store {
class Store;
struct IssueTracker;
struct IssueJob;
struct IncidentListItem;
}  // namespace vn::store

namespace vn::tracker {

class Transport;

struct DrainOptions {
  const Transport* transport = nullptr;  // null: no job runs
  std::string portal_origin;             // empty: texts carry no portal address
  std::int64_t batch = 20;               // most jobs per pass
  base::Duration call_timeout = std::chrono::seconds(15);  // every call of one job together
  // A repository's visibility, read when the tracker was saved, is read
  // again before detail is posted once it is older than this.
  std::int64_t visibility_max_age = 3600;
};

// The title and body of a new issue.
struct IssueText {
  std::string title;
  std::string body;
};

// "<origin>/t/<tenant>/incidents/<number>", or empty without a portal.
std::string incidentPortalURL(std::string_view origin, std::string_view tenant_id, std::int64_t number);

// The issue of `inc` for a tracker whose repository is public or not: a
// public repository gets only "Tracked in vigilnest" and the portal address.
// Reads the incident's alerts for the private form (a read failure leaves
// them out).
IssueText issueText(store::Store& st, bool repo_public, const store::IncidentListItem& inc,
                    std::string_view portal_url);

class IssueDrain {
 public:
  explicit IssueDrain(DrainOptions options) : options_(std::move(options)) {}
  IssueDrain(const IssueDrain&) = delete;
  IssueDrain& operator=(const IssueDrain&) = delete;

  // One pass at `now` (Unix seconds): claims and runs the due jobs one
  // after another, oldest first, until the batch is done, `yield` answers
  // true, or `ctx` ends. Every failure is logged with the tenant and the job and counted;
  // bookkeeping failures are logged and the pass goes on. Answers the jobs
  // run. Throws the read error of the due jobs.
  int DrainIssueJobs(const base::Context& ctx, const std::string& tenant_id, store::Store& st, std::int64_t now,
                     const drain::YieldFn& yield = {});

  // Performs one job; throws its failure.
  void runIssueJob(const base::Context& ctx, const std::string& tenant_id, store::Store& st, std::int64_t now,
                   const store::IssueJob& job);

 private:
  // Whether the tracker's repository is public, read again when the stored
  // reading is older than visibility_max_age (and the new reading stored).
  bool repoPublicNow(const base::Context& ctx, const std::string& tenant_id, store::Store& st,
                     const store::IssueTracker& t, std::int64_t now);

  const DrainOptions options_;
  std::mutex mu_;
  // "<tenant>|<tracker>" -> when its visibility was last read. One entry
  // per tracker that posted detail; a deleted tracker's entry is dropped
  // when the map passes kMaxVisibilityEntries.
  std::map<std::string, std::int64_t> visibility_read_ VN_GUARDED_BY(mu_);
  static constexpr std::size_t kMaxVisibilityEntries = 100000;
};

}  // namespace vn::tracker
