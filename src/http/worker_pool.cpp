#include "http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace vn::http {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  state_cv_.wait(lock, [this] { return in_flight_ == 0; });
  stopping_ = true;
  work_cv_.notify_all();
  state_cv_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    ++in_flight_;
    if (queue_.size() > spinning_ + sleeping_) {
      ++threads_;
      start = true;
    } else if (queue_.size() > spinning_) {
      wake = true;
    }
  }
  if (wake) work_cv_.notify_one();
  if (!start) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t stack = std::max<std::size_t>(options_.stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &WorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The task stays queued: the next thread that finishes its task takes it.
    base::Log("WARNING http: cannot start a worker thread ({}); request waits for a busy one", base::ErrnoText(rc));
    std::lock_guard lock(mu_);
    --threads_;
    state_cv_.notify_all();
    return;
  }
}

void* WorkerPool::ThreadMain(void* self) {
  auto* pool = static_cast<WorkerPool*>(self);
  pthread_setname_np(pthread_self(), pool->options_.thread_name);
  pool->Run();
  return nullptr;
}

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      task();
      // Drop the task's captures before counting it done, so whoever waits
      // for the pool to drain sees them released.
      task = nullptr;
      lock.lock();
      --in_flight_;
      state_cv_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (spinning_ < kMaxSpinners) {
      ++spinning_;
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (unsigned i = 1; queued_.load(std::memory_order_relaxed) == 0; ++i) {
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --spinning_;
      if (!queue_.empty()) continue;
    }
    // A task taken by a thread that finished first leaves the woken one
    // without work; the predicate sends it back to wait.
    ++sleeping_;
    bool woke = work_cv_.wait_for(lock, options_.idle_timeout, [this] { return !queue_.empty() || stopping_; });
    --sleeping_;
    if (!woke) break;
  }
  --threads_;
  state_cv_.notify_all();
}

std::size_t WorkerPool::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::WaitIdle() const {
  std::unique_lock lock(mu_);
  state_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

}  // namespace vn::http
