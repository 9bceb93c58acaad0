/*
 * Holds the fixed table of four plans, derives from a row its check quota, store quota and
 * browser-minute accounting, and turns a plan's closed flags into refusals. PlanFor and IsPlanName
 * search the table that plans() builds once; every Closed method routes through refuse(), which
 * walks kClosedKinds, the single table tying each kind's name to its flag and its two message
 * fragments, so Names() and the refusals share one order and one spelling.
 */
#include "control/plans.h"

#include <array>
#include <ctime>

namespace vn::control {
namespace {

// Every row gets the pool "standard", and one flag sets all five closed kinds alike, so a plan
// built here closes either every kind or none.
Plan makePlan(std::string name, std::int64_t alerts, std::int64_t logs, std::int64_t projects, double ingest_rps,
              std::int64_t ingest_burst, double data_rps, std::int64_t data_burst, std::int64_t checks,
              std::int64_t check_sources, std::int64_t min_interval, double slot_share, std::int64_t browser_minutes,
              bool closed) {
  Plan p;
  p.Name = std::move(name);
  p.MaxAlerts = alerts;
  p.MaxLogs = logs;
  p.MaxProjects = projects;
  p.IngestRPS = ingest_rps;
  p.IngestBurst = ingest_burst;
  p.DataRPS = data_rps;
  p.DataBurst = data_burst;
  p.MaxChecks = checks;
  p.MaxCheckSources = check_sources;
  p.MinCheckIntervalSeconds = min_interval;
  p.SlotShare = slot_share;
  p.Pool = "standard";
  p.BrowserMinutesPerMonth = browser_minutes;
  p.Closed = {closed, closed, closed, closed, closed};
  return p;
}

// "free" comes first: it is also the answer for names the table lacks.
const std::array<Plan, 4>& plans() {
  // The function-local static is built once, on first call, with thread-safe initialization.
  // Enterprise passes 0 for every limit but the 15-second interval, which under the
  // 0-means-no-limit rule leaves it unlimited; review copies free's numbers and differs only in
  // being closed.
  static const std::array<Plan, 4> table = {
      makePlan("free", 1000, 50000, 5, 20, 40, 10, 20, 5, 3, 300, 0.3, 100, false),
      makePlan("pro", 50000, 2000000, 100, 200, 400, 100, 200, 100, 3, 15, 1.0, 3000, false),
      makePlan("enterprise", 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 1.0, 0, false),
      makePlan("review", 1000, 50000, 5, 20, 40, 10, 20, 5, 3, 300, 0.3, 100, true),
  };
  return table;
}

// One closable kind: its name in limits and in Names(), a pointer to its flag in Closed, and the
// phrases for the create and repoint messages.
struct ClosedKind {
  std::string_view name;
  bool Closed::*flag;
  std::string_view created;
  std::string_view repointed;  // empty: nothing to repoint
};

constexpr ClosedKind kClosedKinds[] = {
    {"checks", &Closed::Checks, "new checks", "an existing check's addon, parameters or sources"},
    {"integrations", &Closed::Integrations, "new webhooks or integrations",
     "an existing integration's destination or credentials"},
    {"actions", &Closed::Actions, "new actions", "an existing action's method, url, headers or body"},
    {"invites", &Closed::Invites, "invites", ""},
    {"api_keys", &Closed::APIKeys, "new API keys", ""},
};

// Creating is tested before repointing, so ActionWrite(true, true) reports "allows no new
// actions". A kind that is open, or a name absent from the table, gives no refusal.
std::optional<QuotaError> refuse(const Closed& closed, std::string_view kind, bool creating, bool repointing) {
  for (const ClosedKind& k : kClosedKinds) {
    if (k.name != kind || !(closed.*k.flag)) continue;
    std::string limit = "closed_" + std::string(k.name);
    if (creating) return QuotaError(limit, "this plan allows no " + std::string(k.created));
    // Only kinds with a repoint phrase refuse repointing, so invites and API keys are never
    // refused for it.
    if (repointing && !k.repointed.empty()) {
      return QuotaError(limit, "this plan does not allow " + std::string(k.repointed) + " to change");
    }
    // The kind is closed but the write neither creates nor changes a covered field, so it is
    // allowed.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Closed::Names() const {
  std::vector<std::string> out;
  for (const ClosedKind& k : kClosedKinds) {
    if (this->*k.flag) out.emplace_back(k.name);
  }
  return out;
}

std::optional<QuotaError> Closed::CheckWrite(bool creating, bool repointing) const {
  return refuse(*this, "checks", creating, repointing);
}
std::optional<QuotaError> Closed::IntegrationWrite(bool creating, bool repointing) const {
  return refuse(*this, "integrations", creating, repointing);
}
std::optional<QuotaError> Closed::ActionWrite(bool creating, bool repointing) const {
  return refuse(*this, "actions", creating, repointing);
}
// These kinds have no repointing, so only creation is checked.
std::optional<QuotaError> Closed::InviteCreate() const { return refuse(*this, "invites", true, false); }
std::optional<QuotaError> Closed::APIKeyCreate() const { return refuse(*this, "api_keys", true, false); }

store::CheckQuota Plan::CheckQuota() const {
  store::CheckQuota q{MaxChecks, MaxCheckSources, MinCheckIntervalSeconds, 0};
  // The slot budget is checks × sources × 60 / interval, set only when all three are positive:
  // free gives 5 × 3 × 60 / 300 = 3, pro 100 × 3 × 60 / 15 = 1200, and enterprise, with zero
  // checks, keeps 0.
  if (MaxChecks > 0 && MaxCheckSources > 0 && MinCheckIntervalSeconds > 0) {
    q.SlotBudget = static_cast<double>(MaxChecks) * static_cast<double>(MaxCheckSources) * 60.0 /
                   static_cast<double>(MinCheckIntervalSeconds);
  }
  return q;
}

Quota Plan::Quota() const { return {MaxAlerts, MaxLogs, MaxProjects, CheckQuota()}; }

bool Plan::BrowserMinutesExhausted(std::int64_t used_ms) const {
  // The allowance is in minutes and the usage in milliseconds, so the cap is minutes × 60000:
  // free's 100 minutes are spent at 6,000,000 ms. A zero allowance never runs out.
  return BrowserMinutesPerMonth > 0 && used_ms >= BrowserMinutesPerMonth * 60000;
}

const Plan& PlanFor(std::string_view name) {
  for (const Plan& p : plans()) {
    if (p.Name == name) return p;
  }
  // Unknown names, the empty one included, fall back to the first row, free.
  return plans().front();
}

bool IsPlanName(std::string_view name) {
  for (const Plan& p : plans()) {
    if (p.Name == name) return true;
  }
  return false;
}

std::int64_t BrowserMinutesUsed(std::int64_t run_ms) {
  if (run_ms <= 0) return 0;
  // Ceiling division: 60000 ms is 1 minute, 60001 ms is 2.
  return run_ms / 60000 + (run_ms % 60000 != 0 ? 1 : 0);
}

std::chrono::system_clock::time_point BrowserMinutesResetAt(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::tm next{};
  // tm_mon runs 0 to 11, so December (11) rolls to January of the next year; timegm reads the
  // fields as UTC, and the zeroed hour, minute and second give midnight.
  next.tm_year = utc.tm_mon == 11 ? utc.tm_year + 1 : utc.tm_year;
  next.tm_mon = (utc.tm_mon + 1) % 12;
  next.tm_mday = 1;
  return std::chrono::system_clock::from_time_t(timegm(&next));
}

}  // namespace vn::control
