/*
 * Implements Signal under one mutex: Close sets closed_ once, wakes any waiters and runs the
 * callbacks it took out of the list; OnClose and RemoveCallback keep that list in id order, with
 * null holes swept out in bulk.
 */
#include "base/signal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vn::base {

void Signal::Close() {
  std::vector<Callback> callbacks;
  std::condition_variable* cv = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Taking the list out lets the callbacks run after the lock is released, so a callback that
    // calls OnClose or RemoveCallback on this signal does not lock mu_ while it is already held.
    callbacks.swap(callbacks_);
    holes_ = 0;
    // A waiter that comes later sees closed_ and never waits.
    cv = cv_.get();
  }
  if (cv != nullptr) cv->notify_all();
  for (auto& [id, fn] : callbacks) {
    if (fn) fn();
  }
}

bool Signal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (!cv_) cv_ = std::make_unique<std::condition_variable>();
  cv_->wait(lock, [this]() VN_REQUIRES(mu_) { return closed_; });
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  if (closed_) return true;
  if (!cv_) cv_ = std::make_unique<std::condition_variable>();
  // The predicate's value is returned, so a close that lands right at the deadline still reports
  // true.
  return cv_->wait_until(lock, deadline, [this]() VN_REQUIRES(mu_) { return closed_; });
}

std::uint64_t Signal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // Ids start at 1, so 0 can mean that the callback already ran.
      std::uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::RemoveCallback(std::uint64_t id) const {
  if (id == 0) return;
  std::function<void()> gone;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(callbacks_.begin(), callbacks_.end(), id,
                             [](const Callback& c, std::uint64_t want) { return c.first < want; });
  if (it == callbacks_.end() || it->first != id || !it->second) return;
  gone = std::move(it->second);
  it->second = nullptr;
  ++holes_;
  // The newest callback is the one most often removed: no hole is left.
  while (!callbacks_.empty() && !callbacks_.back().second) {
    callbacks_.pop_back();
    --holes_;
  }
  // With 10 entries and 6 holes, 12 > 10, so the list is compacted.
  if (holes_ * 2 > callbacks_.size()) {
    std::erase_if(callbacks_, [](const Callback& c) { return !c.second; });
    holes_ = 0;
  }
}

}  // namespace vn::base
