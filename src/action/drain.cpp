#include "action/drain.h"

#include <algorithm>
#include <string>
#include <vector>

#include "action/executor.h"
#include "base/backoff.h"
#include "base/log.h"
#include "drain/pass_budget.h"
#include "obs/registry.h"
#include "store/actions.h"
#include "store/claims.h"
#include "store/store.h"

namespace vn::action {
namespace {

// No limit, in a form that elapsed time plus a request's limit cannot
// overflow.
constexpr base::Duration kUnbounded = std::chrono::hours(24 * 365 * 100);

const obs::Counter& executionsTotal() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_action_executions_total", "Runbook action requests sent by the action worker, by result.");
  return counter;
}

const obs::Histogram& durationSeconds() {
  static const obs::Histogram histogram = obs::Default().NewHistogram(
      "vigilnest_action_duration_seconds", "Time runbook action requests of the action worker took.");
  return histogram;
}

// The time a row may take: its own timeout, or the longest any request
// may take when it has none.
base::Duration executionTimeout(const store::DueActionExecution& d) {
  if (d.TimeoutSeconds <= 0) return kLongestRequest;
  return std::chrono::seconds(d.TimeoutSeconds);
}

// The longest a pass holds a claimed row: no request starts that could end
// past the budget, but the first runs whatever its timeout.
base::Duration holdLimit(const Config& config) {
  if (config.PassBudget <= base::Duration::zero()) return kUnbounded;
  return std::max<base::Duration>(config.PassBudget, kLongestRequest);
}

}  // namespace

Config DefaultConfig() { return Config{}; }

base::Duration backoff(const Config& config, std::int64_t attempts) {
  return base::Backoff(config.BaseBackoff, config.MaxBackoff, attempts);
}

int DrainActions(const base::Context& ctx, store::Store& store, const Executor& executor, std::int64_t now,
                 const Config& config) {
  const drain::MonotonicFn clock =
      config.Clock ? config.Clock : drain::MonotonicFn([] { return std::chrono::steady_clock::now(); });
  const std::vector<store::DueActionExecution> due =
      store.DueActionExecutions(now, config.BatchSize, store::ClaimLeaseSeconds(holdLimit(config)));
  drain::PassLimits limits;
  limits.budget = config.PassBudget > base::Duration::zero() ? config.PassBudget : kUnbounded;
  limits.yield_after = config.YieldAfter > base::Duration::zero() ? config.YieldAfter : kUnbounded;
  drain::PassBudget budget(limits, config.YieldAfter > base::Duration::zero() ? config.Yield : drain::YieldFn(),
                           clock);
  // The first row always runs, so the pass's deadline stretches to fit it.
  base::Context pass_ctx = base::Context::WithCancel(ctx);
  if (config.PassBudget > base::Duration::zero() && !due.empty()) {
    pass_ctx = base::Context::WithTimeout(ctx, std::max(config.PassBudget, executionTimeout(due.front())));
  }
  const std::int64_t max_attempts = config.MaxActionAttempts > 0 ? config.MaxActionAttempts : 3;
  int attempted = 0;
  // The rows the pass did not get to are given back when it ends, on every
  // path, so the next pass (on any daemon) takes them at once.
  struct ReleaseRest {
    store::Store& store;
    const std::vector<store::DueActionExecution>& due;
    const int& attempted;
    ~ReleaseRest() {
      if (static_cast<std::size_t>(attempted) >= due.size()) return;
      std::vector<std::string> rest;
      for (auto it = due.begin() + attempted; it != due.end(); ++it) rest.push_back(it->ID);
      try {
        store.ReleaseActionExecutions(due.front().Claim, rest);
      } catch (const base::Error& e) {
        // They are taken again once their lease ends.
        base::Log("action drain (tenant {}): give back {} unsent executions: {}", store.TenantID(), rest.size(),
                  e.what());
      }
    }
  } release_rest{store, due, attempted};
  for (const store::DueActionExecution& d : due) {
    if (auto err = ctx.Err()) throw *err;
    if (!budget.Continue(executionTimeout(d))) break;
    const drain::SteadyTime start = clock();
    Result r = executor.ExecuteAction(pass_ctx, d);
    const base::Duration took = clock() - start;
    const std::int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    ++attempted;
    executionsTotal().Inc({"result", r.error ? "failed" : "ok"});
    durationSeconds().Observe({}, std::chrono::duration<double>(took).count());
    if (!r.error) {
      store.MarkActionOK(d.ID, d.Claim, r.status, r.prefix, duration_ms, now);
      continue;
    }
    const std::int64_t delay =
        std::chrono::duration_cast<std::chrono::seconds>(backoff(config, d.Attempts)).count();
    store.MarkActionFailed(d.ID, d.Claim, redactError(r.error.get(), d.URL), r.status, r.status == 0 ? "" : r.prefix,
                           now + delay, max_attempts, duration_ms, now);
  }
  return attempted;
}

}  // namespace vn::action
