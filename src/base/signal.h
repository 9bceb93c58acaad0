// Signal: a one-shot event that is only ever closed, never reset. A waiter
// that holds a Signal is released by the Close() that follows, and every
// later Wait returns at once. Notifiers hand out a fresh Signal per round.
//
//   auto s = vn::base::Signal::Make();
//   std::thread t([s] { s->Wait(); });
//   s->Close();
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace vn::base {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Signal> Make() { return std::make_shared<Signal>(); }

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal: wakes every waiter and runs every registered callback
  // once, on the calling thread, outside the lock. Later calls do nothing.
  void Close();

  bool IsClosed() const;

  // Blocks until closed.
  void Wait() const;

  // Blocks until closed or `deadline`; true when closed.
  bool WaitUntil(Clock::time_point deadline) const;

  // Runs `fn` once when the signal closes; at once (on this thread) when it
  // is already closed, in which case 0 is returned. `fn` must not block.
  std::uint64_t OnClose(std::function<void()> fn) const;

  // Forgets a callback registered with OnClose; a no-op for 0 or an id that
  // already ran.
  void RemoveCallback(std::uint64_t id) const;

 private:
  // A store's wake signal carries a callback for every long poll parked on
  // it, and each poll's request carries a signal: both stay small. Callbacks
  // are kept in id order (ids only grow), so a removal finds its entry by
  // bisection and leaves a hole, and the holes are swept out once they are
  // half the list.
  using Callback = std::pair<std::uint64_t, std::function<void()>>;

  mutable std::mutex mu_;
  // Made by the first waiter: most signals are only ever watched through
  // callbacks.
  mutable std::unique_ptr<std::condition_variable> cv_ VN_GUARDED_BY(mu_);
  bool closed_ VN_GUARDED_BY(mu_) = false;
  mutable std::uint64_t next_id_ VN_GUARDED_BY(mu_) = 1;
  mutable std::size_t holes_ VN_GUARDED_BY(mu_) = 0;
  mutable std::vector<Callback> callbacks_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::base
