// WorkerPool: an elastic pool of threads that runs blocking tasks, one
// thread per task in flight. A task never waits for a free thread: an idle
// thread takes it, or a new one is started. Threads left idle for the idle
// timeout end, so a burst of long polls does not leave a thousand threads
// behind.
//
//   vn::http::WorkerPool pool({.stack_bytes = 512 * 1024});
//   pool.Submit([] { ServeOneRequest(); });
//
// Threads are created with a modest stack (the option), so many parked
// tasks stay cheap in memory. Under steady load a thread that finishes a
// task first spins briefly for the next one (at most kMaxSpinners threads at
// a time), which spares the submitter a wake-up and the task a context
// switch.
//
// Thread-safety: Submit may be called from any thread. Destruction waits for
// every submitted task to finish.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/thread_annotations.h"

namespace vn::http {

class WorkerPool {
 public:
  struct Options {
    // Stack size of each thread, in bytes (at least PTHREAD_STACK_MIN).
    std::size_t stack_bytes = 512 * 1024;
    // How long a thread waits for a new task before it ends.
    std::chrono::milliseconds idle_timeout{10'000};
    // Thread name shown by the system tools (at most 15 bytes).
    const char* thread_name = "vn-worker";
  };

  explicit WorkerPool(Options options);
  WorkerPool();
  // Waits for every task, queued or running, then for the threads to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, starting one when none is idle. A task
  // must not throw: an escaping exception ends the process. When no thread
  // can be created (the system is out of threads), the task waits for the
  // next one to become idle, and this is logged.
  void Submit(std::function<void()> task);

  // Tasks submitted and not yet finished.
  std::size_t InFlight() const;
  // Threads alive now, idle or busy.
  std::size_t Threads() const;
  // Blocks until no task is in flight.
  void WaitIdle() const;

 private:
  static constexpr std::size_t kMaxSpinners = 2;
  static constexpr std::chrono::microseconds kSpinTime{50};

  static void* ThreadMain(void* self);
  void Run();

  const Options options_;

  mutable std::mutex mu_;
  mutable std::condition_variable work_cv_;   // a task was queued, or stopping
  mutable std::condition_variable state_cv_;  // a task finished, or a thread ended
  std::deque<std::function<void()>> queue_ VN_GUARDED_BY(mu_);
  // Threads spinning for work, and threads blocked on work_cv_. Each takes a
  // queued task before it stops spinning or blocks, so a Submit that finds
  // no more queued tasks than spinners needs no wake-up, and one that finds
  // more than spinners and sleepers together starts a thread: every task
  // has its thread.
  std::size_t spinning_ VN_GUARDED_BY(mu_) = 0;
  std::size_t sleeping_ VN_GUARDED_BY(mu_) = 0;
  // queue_.size(), readable by spinners without the lock.
  std::atomic<std::size_t> queued_{0};
  std::size_t threads_ VN_GUARDED_BY(mu_) = 0;
  std::size_t in_flight_ VN_GUARDED_BY(mu_) = 0;
  bool stopping_ VN_GUARDED_BY(mu_) = false;
};

}  // namespace vn::http
