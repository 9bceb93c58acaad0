#include "webhook/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "drain/pass_budget.h"
#include "obs/registry.h"
#include "obs/server_metrics.h"
#include "store/endpoints.h"
#include "store/store.h"
#include "webhook/sender.h"

namespace vn::webhook {
namespace {

// No limit, in a form that elapsed time plus a send's limit cannot overflow.
constexpr base::Duration kUnbounded = std::chrono::hours(24 * 365 * 100);

const obs::Counter& deliveryAttempts() {
  static const obs::ServerMetrics metrics = obs::DeclareServerMetrics(obs::Default());
  return metrics.delivery_attempts;
}

drain::MonotonicFn clockOf(const Config& config) {
  if (config.Clock) return config.Clock;
  return [] { return std::chrono::steady_clock::now(); };
}

// The pass's budget as drain::PassBudget reads it. A pass stops before a
// send (never before its first) when the send might outlast the budget,
// when the budget is spent and sends have no limit of their own, or, past
// YieldAfter, when another tenant waits. A limit of one tick for unlimited
// sends turns "elapsed + limit > budget" into "elapsed >= budget".
drain::PassLimits passLimits(const Config& config) {
  drain::PassLimits limits;
  limits.budget = config.PassBudget > base::Duration::zero() ? config.PassBudget : kUnbounded;
  limits.yield_after = config.YieldAfter;
  return limits;
}

base::Duration sendLimit(const Config& config) {
  return config.RequestTimeout > base::Duration::zero() ? config.RequestTimeout : base::Duration(1);
}

drain::YieldFn yieldOf(const Config& config) {
  if (config.YieldAfter <= base::Duration::zero()) return {};
  return config.Yield;
}

base::Context passContext(const base::Context& ctx, const Config& config) {
  if (config.PassBudget <= base::Duration::zero()) return base::Context::WithCancel(ctx);
  return base::Context::WithTimeout(ctx, std::max(config.PassBudget, config.RequestTimeout));
}

base::Context sendContext(const base::Context& pass_ctx, const Config& config) {
  if (config.RequestTimeout <= base::Duration::zero()) return base::Context::WithCancel(pass_ctx);
  return base::Context::WithTimeout(pass_ctx, config.RequestTimeout);
}

}  // namespace

std::int64_t nextAttemptAt(std::int64_t now, std::int64_t attempts, const Config& config) {
  base::Duration delay = config.BaseBackoff;
  for (std::int64_t i = 0; i < attempts && delay < config.MaxBackoff && delay > base::Duration::zero(); ++i) {
    delay *= 2;
  }
  delay = std::min(delay, config.MaxBackoff);
  return now + std::chrono::duration_cast<std::chrono::seconds>(delay).count();
}

std::string slowResponseError(base::Duration answer, base::Duration slow) {
  // Rounded half away from zero to the millisecond.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      answer + (answer >= base::Duration::zero() ? std::chrono::microseconds(500) : -std::chrono::microseconds(500)));
  return fmt::format("webhook: slow response: answered in {}; slow answers add up to a failure at {} each",
                     base::FormatDuration(ms), base::FormatDuration(slow));
}

bool settleSuccess(store::Store& store, SlowLedger& ledger, std::string_view tenant_id, base::Duration answer,
                   std::int64_t now, const Config& config, const store::DueDelivery& d) {
  const bool ledgered = d.Type == "webhook" || d.Type == "slack";
  if (!ledgered || config.SlowThreshold <= base::Duration::zero()) {
    store.MarkDelivered(d.ID, d.EndpointID);
    return false;
  }
  switch (ledger.charge(SlowLedger::Key(tenant_id, d.EndpointID), answer, config.HealthyThreshold,
                        config.SlowThreshold)) {
    case Charge::kHealthy:
      store.MarkDelivered(d.ID, d.EndpointID);
      return false;
    case Charge::kSlow:
      store.MarkDeliveredHoldStreak(d.ID);
      return false;
    case Charge::kSlowFailure:
      break;
  }
  return store.MarkDeliveredSlow(d.ID, d.EndpointID, slowResponseError(answer, config.SlowThreshold),
                                 config.BreakThreshold, now);
}

int DrainOnce(const base::Context& ctx, std::string_view tenant_id, store::Store& store, const Sender& sender,
              std::int64_t now, const Config& config) {
  const drain::MonotonicFn clock = clockOf(config);
  SlowLedger own_ledger(clock);
  SlowLedger& ledger = config.Ledger != nullptr ? *config.Ledger : own_ledger;

  const std::vector<store::DueDelivery> due = store.DueDeliveries(now, config.BatchSize);

  drain::PassBudget budget(passLimits(config), yieldOf(config), clock);
  const base::Context pass_ctx = passContext(ctx, config);
  std::set<std::string, std::less<>> broken;  // endpoints disabled or gone in this pass
  int attempted = 0;
  for (const store::DueDelivery& d : due) {
    ctx.ThrowIfDone();
    if (broken.contains(d.EndpointID)) continue;
    if (!budget.Continue(sendLimit(config))) break;

    std::optional<base::Error> failure;
    const drain::SteadyTime t0 = clock();
    {
      const base::Context send_ctx = sendContext(pass_ctx, config);
      try {
        sender.Send(send_ctx, tenant_id, now, d);
      } catch (const base::Error& e) {
        failure = e;
      }
    }
    const base::Duration answer = clock() - t0;

    deliveryAttempts().Inc({"channel", d.Type, "result", failure ? "failed" : "ok"});
    ++attempted;

    // A settling error ends the pass; the row stays as it was and is due
    // again next time.
    bool now_broken = false;
    if (failure) {
      now_broken = store.MarkFailed(d.ID, d.EndpointID, failure->Message(), config.BreakThreshold,
                                    nextAttemptAt(now, d.Attempts, config), now, config.MaxAttempts);
    } else {
      now_broken = settleSuccess(store, ledger, tenant_id, answer, now, config, d);
    }
    if (now_broken) broken.insert(d.EndpointID);
  }
  return attempted;
}

}  // namespace vn::webhook
