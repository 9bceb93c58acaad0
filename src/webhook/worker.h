// The delivery worker pass: one pass over one tenant's due deliveries. Each
// row is sent through the sender and settled: delivered (possibly charged
// as slow, see SlowLedger), or retried later with an exponential back-off
// and charged to its endpoint, which is disabled after BreakThreshold
// failures in a row. A row whose sends keep failing is given up ("dropped")
// once its attempts reach MaxAttempts, so a payload one endpoint always
// rejects while it accepts others is not retried for ever. A pass is
// bounded in time and gives way to other tenants that wait.
//
// Within a pass, each endpoint's rows are sent one after another in due
// order over one kept-alive connection, while up to EndpointConcurrency
// endpoints are sent to at once; deliveries are settled in batches (one
// transaction for many rows), failures at once, since they decide whether
// the endpoint's next row is sent. A pass that works off a full batch
// reads the next one while its budget lasts, so a tenant's drain keeps up
// with more than one batch per tick.
//
// An endpoint gets an alert's events in the order they were written: a
// batch holds no row of an alert whose earlier row to the same endpoint is
// still pending (the store's claim sees to it, across daemons too), so a
// row that fails holds its alert's later rows back until it is delivered or
// given up. A pass that delivers a row with a later one waiting reads again
// at once, so an alert's events go out in one pass. The relay's row is
// never disabled and its rows never given up: an outage of the hosted
// service only makes them wait, backing off up to MaxBackoff.
//
// Each batch is claimed as it is read (store/claims.h), for the pass's
// deadline plus a margin: passes of several daemons over one tenant send
// every row once. A row is settled only while its claim holds it, and the
// rows a pass did not send are given back when it ends. Rows of a daemon
// that died are sent by another once their lease ends; a send that was in
// flight then may be repeated.
//
//   webhook::Config cfg;            // the daemon's values
//   cfg.Ledger = &process_ledger;   // shared by every pass
//   cfg.Yield = yield;              // from the drain dispatcher
//   int sent = webhook::DrainOnce(ctx, tenant_id, store, sender, now, cfg);
//
// Thread-safety: DrainOnce may run for different tenants at once (the
// sender, the ledger and the counters are shared and safe); a process
// never runs two passes over one tenant at once (the drain scheduler sees
// to it; a second one would find the first one's rows claimed). A pass runs its sends on up to
// EndpointConcurrency threads of its own (the calling one included).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "drain/scheduler.h"
#include "webhook/slow_ledger.h"

namespace vn::store {
class Store;
struct DueDelivery;
struct Settlement;
}  // namespace vn::store

namespace vn::webhook {

class Sender;

// The pass settings; the defaults are the daemon's values.
struct Config {
  // Most due rows read at once; a pass that sent a full batch reads the
  // next while its budget lasts.
  std::int64_t BatchSize = 100;
  // Most endpoints of one pass sent to at the same time (each endpoint's
  // rows go one after another); less than 1 is 1.
  int EndpointConcurrency = 8;
  // Delay after a row's first failure, doubled for each earlier attempt up
  // to MaxBackoff: 30 s, 1 min, 2 min, ... 32 min, then 1 h from the eighth
  // failure on.
  base::Duration BaseBackoff = std::chrono::seconds(30);
  base::Duration MaxBackoff = std::chrono::hours(1);
  // Consecutive failures that disable an endpoint (never the relay's row).
  std::int64_t BreakThreshold = 10;
  // The drop bound: a failed row whose attempts reach this many is settled
  // "dropped" instead of being retried (25: seven tries in the first hour,
  // then hourly, about a day in all; never a row of the relay). 0 or less:
  // never dropped.
  std::int64_t MaxAttempts = 25;
  // Attempts after which a partially pushed row (some devices reached,
  // some not) is dropped; 0 or less: 10. Its endpoint is never charged.
  std::int64_t MaxPartialAttempts = 10;
  // Time limit of one send; 0 or less: none.
  base::Duration RequestTimeout = std::chrono::seconds(10);
  // Time limit of the pass: no send starts that could end past it; 0 or
  // less: none.
  base::Duration PassBudget = std::chrono::seconds(20);
  // Slow-answer ledger thresholds ("webhook" and "slack" rows only): an
  // answer this slow counts as one whole failure (0 or less: no ledger), one
  // no slower than HealthyThreshold is healthy.
  base::Duration SlowThreshold = std::chrono::seconds(5);
  base::Duration HealthyThreshold = std::chrono::seconds(2);
  // The ledger shared by every pass of the process; null: a fresh ledger
  // for this pass only. Must outlive the pass.
  SlowLedger* Ledger = nullptr;
  // From this elapsed time on the pass ends before its next send when
  // Yield answers true; 0 or less: never.
  base::Duration YieldAfter = std::chrono::seconds(5);
  // True while another tenant's pass waits that could start now; set by
  // the drain dispatcher per pass. Empty: never.
  drain::YieldFn Yield;
  // Clock for elapsed and answer times; empty: std::chrono::steady_clock.
  drain::MonotonicFn Clock;
};

// One pass over the tenant's due rows at `now` (Unix seconds: the signature
// timestamp, the base of retry times and the time of settling). Each
// endpoint's rows are sent in due order; a row of an endpoint disabled
// earlier in the pass is skipped. Each attempt adds one to
// "vigilnest_delivery_attempts_total" {channel=<type>, result="ok"|"partial"|"failed"},
// and each row given up one to "vigilnest_deliveries_dropped_total"
// {channel=<type>}. Answers the number of rows attempted. A failed send
// never ends the pass. Throws the storage error that ends it (reading or
// settling; rows not sent are given back, and a row sent but not yet
// settled stays claimed and is sent again by a later pass once its lease
// ends), or the context's error when `ctx` is done
// before a row (shutdown; what was sent is settled first). `store` and
// `sender` must outlive the call.
int DrainOnce(const base::Context& ctx, std::string_view tenant_id, store::Store& store, const Sender& sender,
              std::int64_t now, const Config& config);

// How a successful send that took `answer` is settled: "webhook" and
// "slack" rows go through the ledger (healthy: delivered, the endpoint's
// streak cleared; slow: delivered, the streak held; slow failure: delivered
// and the endpoint charged one failure with slowResponseError), others are
// simply delivered.
store::Settlement settleSuccess(SlowLedger& ledger, std::string_view tenant_id, base::Duration answer,
                                std::int64_t now, const Config& config, const store::DueDelivery& d);

// "webhook: slow response: answered in 5.5s; slow answers add up to a
// failure at 5s each": the answer time rounded to the millisecond, and the
// slow threshold.
std::string slowResponseError(base::Duration answer, base::Duration slow);

// When a failed row with `attempts` earlier attempts is tried again:
// `now` plus the back-off.
std::int64_t nextAttemptAt(std::int64_t now, std::int64_t attempts, const Config& config);

}  // namespace vn::webhook
