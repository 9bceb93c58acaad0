// FakeTickClock: a TickClock that moves only when a test says so, so a test
// can show a loop's grid, its dropped ticks and its lag without waiting for
// real time. Test-only.
//
//   ticks::FakeTickClock clock;
//   std::thread loop([&] { ticks::Tick(stop, runs, "t", 30s, wall, clock, run); });
//   ASSERT_TRUE(clock.AwaitSleepers(1));   // the loop waits for its first tick
//   clock.Advance(30s);                    // the first run starts
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "ticks/ticker.h"

namespace vn::ticks {

class FakeTickClock final : public TickClock {
 public:
  FakeTickClock() = default;
  FakeTickClock(const FakeTickClock&) = delete;
  FakeTickClock& operator=(const FakeTickClock&) = delete;

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  bool SleepUntil(const base::Context& ctx, TimePoint t) override {
    // Registered before taking mu_: a callback on a signal already closed
    // runs at once on this thread, and it takes mu_.
    std::uint64_t id = ctx.Cancelled()->OnClose([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    bool reached = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++sleepers_;
      ++sleeps_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return now_ >= t || ctx.Cancelled()->IsClosed(); });
      --sleepers_;
      reached = !ctx.Cancelled()->IsClosed();
    }
    ctx.Cancelled()->RemoveCallback(id);
    return reached;
  }

  // Moves the clock forward by `d`, waking every sleeper whose time came.
  void Advance(base::Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
  }

  // Waits until at least `n` threads sleep on the clock; false only when
  // that took longer than `limit` (a hung test, never an assertion of
  // speed).
  bool AwaitSleepers(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
  }

  // Waits until SleepUntil has been entered `total` times since the clock
  // was made (a loop that finished a run and waits again); false as above.
  bool AwaitSleeps(std::int64_t total, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sleeps_ >= total; });
  }

  int Sleepers() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleepers_;
  }

  std::int64_t Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ VN_GUARDED_BY(mu_){std::chrono::hours(1000)};
  int sleepers_ VN_GUARDED_BY(mu_) = 0;        // threads in SleepUntil now
  std::int64_t sleeps_ VN_GUARDED_BY(mu_) = 0;  // calls of SleepUntil so far
};

}  // namespace vn::ticks
