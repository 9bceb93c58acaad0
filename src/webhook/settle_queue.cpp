/*
 * Add stamps the current time and queues the settlement; the call that fills the batch, or finds
 * the oldest entry older than max_wait, flushes. Now and Flush both hold flush_mu_ while
 * writeLocked swaps the queue out under mu_ and hands it to the store in one call. Now's own
 * settlement goes last in that call, so its result is the final element returned.
 */
#include "webhook/settle_queue.h"

#include <utility>

#include "store/store.h"

namespace vn::webhook {

SettleQueue::SettleQueue(store::Store& store, SettleQueueOptions options)
    : store_(store), options_(std::move(options)) {}

drain::SteadyTime SettleQueue::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::vector<store::SettleResult> SettleQueue::writeLocked(const store::Settlement* last) {
  std::vector<store::Settlement> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  if (last != nullptr) batch.push_back(*last);
  return store_.SettleDeliveries(batch);
}

void SettleQueue::Add(store::Settlement settled) {
  const drain::SteadyTime at = now();
  {
    std::lock_guard lock(mu_);
    // oldest_ restarts only on an empty queue. With batch 100, for example, the 100th Add flushes
    // even if no time has passed.
    if (queue_.empty()) oldest_ = at;
    queue_.push_back(std::move(settled));
    if (queue_.size() < options_.batch && at - oldest_ < options_.max_wait) return;
  }
  Flush();
}

store::SettleResult SettleQueue::Now(store::Settlement settled) {
  std::lock_guard flush(flush_mu_);
  return writeLocked(&settled).back();
}

void SettleQueue::Flush() {
  std::lock_guard flush(flush_mu_);
  writeLocked(nullptr);
}

}  // namespace vn::webhook
