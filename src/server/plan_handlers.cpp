// The plan routes: a member's read-out of the tenant's plan with its limits
// and live usage, and the operator's change of plan.
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/plans.h"
#include "http/request.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The decoded body of a plan change; Describe ties the single JSON field `plan` to the member.
struct SetPlanRequest {
  std::string plan;

  static const valid::Fields<SetPlanRequest>& Describe() {
    static const valid::Fields<SetPlanRequest> f{{&SetPlanRequest::plan, "plan"}};
    return f;
  }
};

// Builds the limits object with twelve keys, which the self-hosted test counts: the two request
// rates as floats, every other number as an int, and `closed` as an array of the names in
// plan.Closed (empty for the free plan).
base::JsonValue limitsJSON(const control::Plan& plan) {
  base::JsonValue closed = base::JsonValue::Array();
  for (const std::string& kind : plan.Closed.Names()) closed.Push(base::JsonValue::String(kind));
  return base::JsonValue::Map({
      {"max_alerts", base::JsonValue::Int(plan.MaxAlerts)},
      {"max_logs", base::JsonValue::Int(plan.MaxLogs)},
      {"max_projects", base::JsonValue::Int(plan.MaxProjects)},
      {"ingest_rps", base::JsonValue::Float(plan.IngestRPS)},
      {"ingest_burst", base::JsonValue::Int(plan.IngestBurst)},
      {"data_rps", base::JsonValue::Float(plan.DataRPS)},
      {"data_burst", base::JsonValue::Int(plan.DataBurst)},
      {"max_checks", base::JsonValue::Int(plan.MaxChecks)},
      {"max_check_sources", base::JsonValue::Int(plan.MaxCheckSources)},
      {"min_check_interval_seconds", base::JsonValue::Int(plan.MinCheckIntervalSeconds)},
      {"browser_minutes_per_month", base::JsonValue::Int(plan.BrowserMinutesPerMonth)},
      {"closed", std::move(closed)},
  });
}

}  // namespace

// Any member may read, whatever their role. The plan and its limits are built first, so a
// self-hosted tenant gets them without a usage block. Any other tenant, including one the lookup
// does not find, goes on to lease its store and count usage.
void ServerInternal::handleGetPlan(http::ResponseWriter& w, http::Request& r) {
  // No form check on the path value: an ill-formed ID names no membership.
  const std::string tid(r.PathValue("tid"));
  if (!requireMembership(w, r, tid)) return;
  // Read outside the try. The self-hosted test shows that a stored plan name no plan has comes
  // back as the free plan.
  const control::Plan& plan = control_.TenantPlan(tid);
  base::JsonValue out = base::JsonValue::Object({
      {"plan", base::JsonValue::String(plan.Name)},
      {"limits", limitsJSON(plan)},
  });
  // A tenant whose data lives on its own box has no usage here to count.
  std::optional<control::Tenant> tenant;
  try {
    tenant = control_.Tenant(tid);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read tenant for its plan", e);
  }
  // A missing tenant is not refused here: it falls through to Acquire, whose errors
  // writeAcquireErr turns into the reply.
  if (tenant && tenant->SelfHosted()) return httpx::WriteJSON(w, 200, out);

  // The lease keeps the store open until the handler returns, covering every count below.
  control::Lease lease;
  try {
    lease = manager_.Acquire(tid);
  } catch (const base::Error& e) {
    return writeAcquireErr(w, e);
  }
  store::Store& st = lease.Store();
  // Not inside the try, unlike the two counts that follow.
  store::UsageCounts usage = st.Usage();
  // Read once, so the month BrowserUsage sums and the reset time in the reply come from the same
  // instant.
  const base::TimePoint now = now_();
  std::int64_t checks = 0;
  std::int64_t browser_ms = 0;
  try {
    checks = st.CheckCount();
    browser_ms = st.BrowserUsage(base::UnixSeconds(now));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "plan usage", e);
  }
  // BrowserMinutesUsed rounds up. The test's 60001 ms reads as 2 minutes, not 1.
  out.Add("usage", base::JsonValue::Map({
                       {"alerts", base::JsonValue::Int(usage.Alerts)},
                       {"logs", base::JsonValue::Int(usage.Logs)},
                       {"projects", base::JsonValue::Int(usage.Projects)},
                       {"checks", base::JsonValue::Int(checks)},
                       {"browser_minutes",
                        base::JsonValue::Map({
                            {"used", base::JsonValue::Int(control::BrowserMinutesUsed(browser_ms))},
                            {"limit", base::JsonValue::Int(plan.BrowserMinutesPerMonth)},
                            {"resets_at", base::JsonValue::Int(base::UnixSeconds(control::BrowserMinutesResetAt(now)))},
                        })},
                   }));
  httpx::WriteJSON(w, 200, out);
}

// Operator route. The tenant ID must pass the hex rule and name a stored tenant (404 otherwise)
// before the body is read. The order of steps is store the plan, refresh the quota, drop the
// limiter entries, then audit.
void ServerInternal::handleSetPlan(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Tenant> tenant;
  try {
    tenant = control_.Tenant(*tid);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read tenant for a plan change", e);
  }
  if (!tenant) return httpx::WriteError(w, 404, "unknown tenant");
  SetPlanRequest body;
  // A true result means DecodeJSON has already written the reply.
  if (httpx::DecodeJSON(w, r, body)) return;
  try {
    control_.SetTenantPlan(*tid, body.plan);
  } catch (const base::Error& e) {
    // Only this error gives 422. Any other failed write is a storage failure, as the broken-write
    // test requires.
    if (e.Is(control::ErrUnknownPlan)) return httpx::WriteError(w, 422, "unknown plan");
    return internal::refuseStorageFailure(w, "set tenant plan", e);
  }
  try {
    // Lets a store that is already open take the new limits at once. The test sees MaxAlerts
    // become 50000 on a held lease.
    manager_.RefreshQuota(*tid);
  } catch (const base::Error& e) {
    // The plan is stored; an open store picks the limits up when it is
    // opened again.
    base::Log("refresh quota of tenant {} after a plan change: {}", *tid, e.what());
  }
  // Runs even when the refresh above failed, dropping the tenant's entries from both rate
  // limiters.
  limits_.ingestLimit.Forget(*tid);
  limits_.dataLimit.Forget(*tid);
  // Reached only after the plan is stored, so a refused or failed change leaves no audit entry.
  audit(*tid, "operator", "plan.change", body.plan);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"plan", base::JsonValue::String(body.plan)}}));
}

}  // namespace vn::server
