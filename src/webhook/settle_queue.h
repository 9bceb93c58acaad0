// SettleQueue: how a delivery pass writes what its sends did. Deliveries
// that cannot break their endpoint (a healthy or merely slow answer) wait in
// the queue and reach the store together, in one transaction, when the queue
// is full, when its oldest entry has waited long enough, or when the pass
// flushes it; a settlement whose result the pass needs before its next send
// (a failure, which may disable the endpoint, or a slow answer charged as
// one) is written at once, together with everything queued before it.
// Entries reach the store in the order they were made, so an endpoint's
// streak sees its successes and failures in the order of the answers.
//
//   SettleQueue queue(store, {.batch = 100, .max_wait = 1s});
//   queue.Add({.kind = store::Settle::kDelivered, .delivery_id = id, .endpoint_id = e});
//   store::SettleResult r = queue.Now(failed);   // r.broken: skip the endpoint's other rows
//   queue.Flush();                               // at the end of the pass
//
// A flush that fails throws the store's error; the settlements it held are
// lost and their rows stay as they were, due again (they are sent again by
// a later pass).
//
// Thread-safety: every member may be called from any thread (the lanes of
// one pass). The store must outlive the queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "base/thread_annotations.h"
#include "drain/scheduler.h"
#include "store/endpoints.h"

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::webhook {

struct SettleQueueOptions {
  // Queued settlements that make the adding call flush.
  std::size_t batch = 100;
  // How long the oldest queued settlement may wait: the adding call that
  // finds it older flushes. Bounds what a crash can leave sent but unsettled.
  base::Duration max_wait = std::chrono::seconds(1);
  // Times the waits; empty: std::chrono::steady_clock.
  drain::MonotonicFn clock;
};

class SettleQueue {
 public:
  SettleQueue(store::Store& store, SettleQueueOptions options);
  SettleQueue(const SettleQueue&) = delete;
  SettleQueue& operator=(const SettleQueue&) = delete;

  // Queues a settlement whose result nobody waits for; flushes when the
  // queue is full or its oldest entry waited `max_wait`. Throws the flush's
  // storage error.
  void Add(store::Settlement settled);
  // Writes `settled` after everything queued before it, in one
  // transaction, and answers its result. Throws the storage error.
  store::SettleResult Now(store::Settlement settled);
  // Writes everything queued. Throws the storage error.
  void Flush();

 private:
  drain::SteadyTime now() const;
  // Takes the queue (plus `last`, when given) and writes it; answers the
  // results in order. REQUIRES: flush_mu_ held.
  std::vector<store::SettleResult> writeLocked(const store::Settlement* last) VN_REQUIRES(flush_mu_);

  store::Store& store_;
  const SettleQueueOptions options_;

  // Held across a write: a later write must not overtake an earlier one, or
  // a failure could reach an endpoint before the success that came first.
  // The store serialises its statements anyway, so nothing runs less in
  // parallel for it. Taken before mu_.
  std::mutex flush_mu_;

  std::mutex mu_;
  std::vector<store::Settlement> queue_ VN_GUARDED_BY(mu_);
  drain::SteadyTime oldest_ VN_GUARDED_BY(mu_){};  // when the first queued entry was added
};

}  // namespace vn::webhook
