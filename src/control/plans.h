// Plans: the fixed rows of limits every tenant is on, the quota an open
// tenant store enforces, browser-minute accounting, and the refusals for the
// kinds of configuration a plan closes.
//
//   const Plan& plan = PlanFor("pro");
//   plan.Quota().apply(store);                        // on an open tenant store
//   if (auto refusal = plan.Closed.APIKeyCreate()) throw *refusal;
//
// Thread-safety: the plan table is built once and never changes; everything
// here may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/quota_error.h"
#include "store/store.h"

namespace vn::control {

// The plan names.
inline constexpr std::string_view kPlanFree = "free";
inline constexpr std::string_view kPlanPro = "pro";
inline constexpr std::string_view kPlanEnterprise = "enterprise";
inline constexpr std::string_view kPlanReview = "review";

// The kinds of configuration a plan may close.
struct Closed {
  bool Checks = false;
  bool Integrations = false;
  bool Actions = false;
  bool Invites = false;
  bool APIKeys = false;

  // The names of the closed kinds in table order; empty (not absent) when
  // none is closed.
  std::vector<std::string> Names() const;

  // A QuotaError (limit "closed_<kind>") when the plan closes the kind and
  // the write creates, or repoints what the kind's repointing covers.
  std::optional<QuotaError> CheckWrite(bool creating, bool repointing) const;
  std::optional<QuotaError> IntegrationWrite(bool creating, bool repointing) const;
  std::optional<QuotaError> ActionWrite(bool creating, bool repointing) const;
  std::optional<QuotaError> InviteCreate() const;
  std::optional<QuotaError> APIKeyCreate() const;
};

// What an open tenant store enforces; 0 means no limit.
struct Quota {
  std::int64_t MaxAlerts = 0;
  std::int64_t MaxLogs = 0;
  std::int64_t MaxProjects = 0;
  store::CheckQuota Checks;  // the check limits an open store applies to check admission

  // Stores the quota into an open store: the three caps each atomically,
  // then the check quota published whole, so readers see the old or the new.
  void apply(store::Store& store) const;

  // The same limits as a store enforces them.
  store::PlanLimits Limits() const { return {MaxAlerts, MaxLogs, MaxProjects, Checks}; }
};

struct Plan {
  std::string Name;
  std::int64_t MaxAlerts = 0;
  std::int64_t MaxLogs = 0;
  std::int64_t MaxProjects = 0;
  double IngestRPS = 0;
  std::int64_t IngestBurst = 0;
  double DataRPS = 0;
  std::int64_t DataBurst = 0;
  std::int64_t MaxChecks = 0;
  std::int64_t MaxCheckSources = 0;
  std::int64_t MinCheckIntervalSeconds = 0;
  double SlotShare = 0;     // carried, read by nothing here
  std::string Pool;         // carried, read by nothing here
  std::int64_t BrowserMinutesPerMonth = 0;
  vn::control::Closed Closed;

  vn::control::Quota Quota() const;
  store::CheckQuota CheckQuota() const;

  // True when the plan has a monthly browser allowance and `used_ms`
  // milliseconds have spent it.
  bool BrowserMinutesExhausted(std::int64_t used_ms) const;
};

// The row named `name`; the "free" row for any other name.
const Plan& PlanFor(std::string_view name);

// True when `name` is one of the plan table's keys.
bool IsPlanName(std::string_view name);

// Browser run milliseconds as whole minutes of the allowance, rounded up
// (1 ms is a minute begun); a negative count is 0.
std::int64_t BrowserMinutesUsed(std::int64_t run_ms);

// 00:00:00 UTC on the first day of the month after `now`'s UTC month.
std::chrono::system_clock::time_point BrowserMinutesResetAt(std::chrono::system_clock::time_point now);

}  // namespace vn::control
