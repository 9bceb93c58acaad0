#include "webhook/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/duration.h"
#include "base/error.h"
#include "drain/pass_budget.h"
#include "obs/registry.h"
#include "obs/server_metrics.h"
#include "store/claims.h"
#include "store/endpoints.h"
#include "store/store.h"
#include "base/thread_annotations.h"
#include "webhook/sender.h"
#include "webhook/settle_queue.h"

namespace vn::webhook {
namespace {

// No limit, in a form that elapsed time plus a send's limit cannot overflow.
constexpr base::Duration kUnbounded = std::chrono::hours(24 * 365 * 100);

const obs::Counter& deliveryAttempts() {
  static const obs::ServerMetrics metrics = obs::DeclareServerMetrics(obs::Default());
  return metrics.delivery_attempts;
}

// A row given up is a notification lost: the operator's count of them.
const obs::Counter& deliveriesDropped() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_deliveries_dropped_total", "Deliveries given up after their last attempt, by channel.");
  return counter;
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

// The longest the pass holds a claimed row: every send ends by the pass's
// deadline, and the rows it did not get to are given back when it ends.
base::Duration holdLimit(const Config& config) {
  if (config.PassBudget <= base::Duration::zero()) return kUnbounded;
  return std::max(config.PassBudget, config.RequestTimeout);
}

base::Context passContext(const base::Context& ctx, const Config& config) {
  if (config.PassBudget <= base::Duration::zero()) return base::Context::WithCancel(ctx);
  return base::Context::WithTimeout(ctx, holdLimit(config));
}

base::Context sendContext(const base::Context& pass_ctx, const Config& config) {
  if (config.RequestTimeout <= base::Duration::zero()) return base::Context::WithCancel(pass_ctx);
  return base::Context::WithTimeout(pass_ctx, config.RequestTimeout);
}

}  // namespace

std::int64_t nextAttemptAt(std::int64_t now, std::int64_t attempts, const Config& config) {
  const base::Duration delay = base::Backoff(config.BaseBackoff, config.MaxBackoff, attempts);
  return now + std::chrono::duration_cast<std::chrono::seconds>(delay).count();
}

std::string slowResponseError(base::Duration answer, base::Duration slow) {
  // Rounded half away from zero to the millisecond.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      answer + (answer >= base::Duration::zero() ? std::chrono::microseconds(500) : -std::chrono::microseconds(500)));
  return fmt::format("webhook: slow response: answered in {}; slow answers add up to a failure at {} each",
                     base::FormatDuration(ms), base::FormatDuration(slow));
}

store::Settlement settleSuccess(SlowLedger& ledger, std::string_view tenant_id, base::Duration answer,
                                std::int64_t now, const Config& config, const store::DueDelivery& d) {
  store::Settlement s{
      .kind = store::Settle::kDelivered, .delivery_id = d.ID, .endpoint_id = d.EndpointID, .claim = d.Claim};
  const bool ledgered = d.Type == "webhook" || d.Type == "slack";
  if (!ledgered || config.SlowThreshold <= base::Duration::zero()) return s;
  switch (ledger.charge(SlowLedger::Key(tenant_id, d.EndpointID), answer, config.HealthyThreshold,
                        config.SlowThreshold)) {
    case Charge::kHealthy:
      break;
    case Charge::kSlow:
      s.kind = store::Settle::kDeliveredHoldStreak;
      break;
    case Charge::kSlowFailure:
      s.kind = store::Settle::kDeliveredSlow;
      s.error = slowResponseError(answer, config.SlowThreshold);
      s.break_threshold = config.BreakThreshold;
      s.now = now;
      break;
  }
  return s;
}

namespace {

// One endpoint's rows of a batch, in due order.
using Lane = std::vector<const store::DueDelivery*>;

using IdSet = std::set<std::string, std::less<>>;

// The rows of `due` grouped by endpoint, each group in due order and the
// groups in the order of their first row; rows of `broken` endpoints and
// rows already tried in this pass left out.
std::vector<Lane> lanesOf(const std::vector<store::DueDelivery>& due, const IdSet& broken, const IdSet& tried) {
  std::vector<Lane> lanes;
  std::map<std::string_view, std::size_t> lane_of;
  for (const store::DueDelivery& d : due) {
    if (broken.contains(d.EndpointID) || tried.contains(d.ID)) continue;
    auto [it, added] = lane_of.emplace(d.EndpointID, lanes.size());
    if (added) lanes.emplace_back();
    lanes[it->second].push_back(&d);
  }
  return lanes;
}

// One pass: what its lanes share.
class Pass {
 public:
  Pass(const base::Context& ctx, std::string_view tenant_id, store::Store& store, const Sender& sender,
       std::int64_t now, const Config& config)
      : ctx_(ctx),
        tenant_id_(tenant_id),
        store_(store),
        sender_(sender),
        now_(now),
        config_(config),
        clock_(clockOf(config)),
        lease_(store::ClaimLeaseSeconds(holdLimit(config))),
        own_ledger_(clock_),
        ledger_(config.Ledger != nullptr ? *config.Ledger : own_ledger_),
        settle_(store, SettleQueueOptions{.batch = static_cast<std::size_t>(std::max<std::int64_t>(
                                              1, config.BatchSize)),
                                          .clock = clock_}) {}

  int Run() {
    std::vector<store::DueDelivery> due = store_.DueDeliveries(now_, config_.BatchSize, lease_);
    budget_.emplace(passLimits(config_), yieldOf(config_), clock_);
    pass_ctx_.emplace(passContext(ctx_, config_));
    for (;;) {
      const int before = attempted_.load();
      {
        std::unique_lock lock(mu_);
        sent_.clear();
        const std::vector<Lane> lanes = lanesOf(due, broken_, failed_);
        lock.unlock();
        runLanes(lanes);
      }
      finish([&] { settle_.Flush(); });
      finish([&] { releaseUnsent(due); });
      // Another batch only after one that was worked off and was full, or
      // delivered a row behind which a later event of the same alert
      // waited (now due): otherwise a short batch was the last of what is
      // due, and one whose rows were all skipped would come back unchanged.
      const bool more_due = static_cast<std::int64_t>(due.size()) >= config_.BatchSize || unblocked_.exchange(false);
      if (stopping_.load() || !more_due || attempted_.load() == before) break;
      try {
        due = store_.DueDeliveries(now_, config_.BatchSize, lease_);
      } catch (...) {
        stop(std::current_exception());
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      if (error_) std::rethrow_exception(error_);
    }
    if (cancelled_.load()) ctx_.ThrowIfDone();
    return attempted_.load();
  }

 private:
  // Ends the pass with `error` (the first one kept); lanes stop before
  // their next row.
  void stop(std::exception_ptr error) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(error);
    stopping_ = true;
  }

  // Gives back the rows of `batch` that no lane sent, so that the next pass
  // (on any daemon) takes them at once. A row sent and not settled stays
  // held until its lease ends: it is sent again only if this daemon dies.
  void releaseUnsent(const std::vector<store::DueDelivery>& batch) {
    if (batch.empty()) return;
    std::vector<std::string> unsent;
    {
      std::lock_guard lock(mu_);
      for (const store::DueDelivery& d : batch) {
        if (!sent_.contains(d.ID)) unsent.push_back(d.ID);
      }
    }
    if (!unsent.empty()) store_.ReleaseDeliveries(batch.front().Claim, unsent);
  }

  template <class F>
  void finish(F&& f) {
    try {
      f();
    } catch (...) {
      stop(std::current_exception());
    }
  }

  // Runs the lanes on up to EndpointConcurrency threads, this one
  // included; returns when every lane has ended.
  void runLanes(const std::vector<Lane>& lanes) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < lanes.size(); i = next++) finish([&] { runLane(lanes[i]); });
    };
    const std::size_t threads =
        std::min<std::size_t>(lanes.size(), static_cast<std::size_t>(std::max(1, config_.EndpointConcurrency)));
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
  }

  // Whether the lane sends `d` now. Ends the pass when the caller's
  // context is done or the budget (or the yield test) says so.
  bool mayStart(const store::DueDelivery& d) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (ctx_.Done()) {
      cancelled_ = true;
      stopping_ = true;
      return false;
    }
    if (broken_.contains(d.EndpointID)) return false;
    if (!budget_->Continue(sendLimit(config_))) {
      stopping_ = true;
      return false;
    }
    sent_.insert(d.ID);
    return true;
  }

  void runLane(const Lane& lane) {
    // One connection for the endpoint's rows of this lane, closed with it.
    Sender::Session session = sender_.NewSession();
    for (const store::DueDelivery* d : lane) {
      // A lane holds one endpoint: once it is broken, none of its rows go.
      if (!mayStart(*d)) return;
      std::shared_ptr<const base::Error> failure;
      const drain::SteadyTime t0 = clock_();
      {
        const base::Context send_ctx = sendContext(*pass_ctx_, config_);
        try {
          sender_.Send(send_ctx, tenant_id_, now_, *d, &session);
        } catch (const base::Error& e) {
          failure = e.Clone();  // the copy keeps the failure's type (a partial push)
        }
      }
      const base::Duration answer = clock_() - t0;
      failure = sender_.SettleDeadTokens(std::move(failure));
      const bool partial = failure && failure->As<PartialPushError>() != nullptr;
      deliveryAttempts().Inc({"channel", d->Type, "result", partial ? "partial" : failure ? "failed" : "ok"});
      ++attempted_;

      store::SettleResult settled;
      if (partial) {
        settled = settle_.Now({.kind = store::Settle::kRetryEndpointHealthy,
                               .delivery_id = d->ID,
                               .endpoint_id = d->EndpointID,
                               .claim = d->Claim,
                               .error = failure->Message(),
                               .next_attempt = nextAttemptAt(now_, d->Attempts, config_),
                               .max_attempts = config_.MaxPartialAttempts > 0 ? config_.MaxPartialAttempts : 10,
                               .now = now_});
        if (settled.dropped) deliveriesDropped().Inc({"channel", d->Type});
        std::lock_guard lock(mu_);
        failed_.insert(d->ID);
      } else if (failure) {
        settled = settle_.Now({.kind = store::Settle::kFailed,
                               .delivery_id = d->ID,
                               .endpoint_id = d->EndpointID,
                               .claim = d->Claim,
                               .error = failure->Message(),
                               .break_threshold = config_.BreakThreshold,
                               .next_attempt = nextAttemptAt(now_, d->Attempts, config_),
                               .max_attempts = config_.MaxAttempts,
                               .now = now_});
        if (settled.dropped) deliveriesDropped().Inc({"channel", d->Type});
        // Due again at once only with a back-off of nothing; a row is
        // still tried once per pass.
        std::lock_guard lock(mu_);
        failed_.insert(d->ID);
      } else {
        if (d->HasLater) unblocked_ = true;
        store::Settlement s = settleSuccess(ledger_, tenant_id_, answer, now_, config_, *d);
        if (s.kind == store::Settle::kDeliveredSlow) {
          settled = settle_.Now(std::move(s));
        } else {
          settle_.Add(std::move(s));
        }
      }
      if (settled.broken) {
        std::lock_guard lock(mu_);
        broken_.insert(d->EndpointID);
      }
    }
  }

  const base::Context& ctx_;
  const std::string_view tenant_id_;
  store::Store& store_;
  const Sender& sender_;
  const std::int64_t now_;
  const Config& config_;
  const drain::MonotonicFn clock_;
  const std::int64_t lease_;  // seconds a claimed batch is held
  SlowLedger own_ledger_;
  SlowLedger& ledger_;
  SettleQueue settle_;
  std::optional<base::Context> pass_ctx_;  // set before the lanes start, then only read
  std::atomic<int> attempted_{0};
  std::atomic<bool> stopping_{false};   // written under mu_; read without it to stop early
  std::atomic<bool> cancelled_{false};  // stopped because `ctx_` was done
  std::atomic<bool> unblocked_{false};  // a row delivered in this batch had a later one of its alert waiting

  std::mutex mu_;
  std::optional<drain::PassBudget> budget_ VN_GUARDED_BY(mu_);
  IdSet broken_ VN_GUARDED_BY(mu_);              // endpoints disabled or gone in this pass
  IdSet failed_ VN_GUARDED_BY(mu_);              // rows that failed in this pass
  IdSet sent_ VN_GUARDED_BY(mu_);                // rows of the current batch whose send started
  std::exception_ptr error_ VN_GUARDED_BY(mu_);  // the first failure that ended the pass
};

}  // namespace

int DrainOnce(const base::Context& ctx, std::string_view tenant_id, store::Store& store, const Sender& sender,
              std::int64_t now, const Config& config) {
  return Pass(ctx, tenant_id, store, sender, now, config).Run();
}

}  // namespace vn::webhook
