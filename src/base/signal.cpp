#include "base/signal.h"

#include <utility>
#include <vector>

namespace vn::base {

void Signal::Close() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Signal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

std::uint64_t Signal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::RemoveCallback(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace vn::base
