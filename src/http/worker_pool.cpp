#include "http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace vn::http {

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(std::move(options)) {
  assert(options_.max_threads > 0 && "a pool needs room for one busy thread");
}

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  state_cv_.wait(lock, [this] { return in_flight_ == 0; });
  stopping_ = true;
  work_cv_.notify_all();
  state_cv_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::Push(Task* task) {
  task->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = task;
  } else {
    head_ = task;
  }
  tail_ = task;
  ++queued_;
  queued_hint_.store(queued_, std::memory_order_relaxed);
}

WorkerPool::Task* WorkerPool::Pop() {
  Task* task = head_;
  if (task == nullptr) return nullptr;
  head_ = task->next_;
  if (head_ == nullptr) tail_ = nullptr;
  task->next_ = nullptr;
  --queued_;
  queued_hint_.store(queued_, std::memory_order_relaxed);
  return task;
}

bool WorkerPool::ShouldStartLocked() const {
  return queued_ > TakersLocked() && threads_ - parked_ < options_.max_threads;
}

void WorkerPool::Submit(Task* task) {
  std::unique_lock lock(mu_);
  std::size_t takers = TakersLocked();
  if (queued_ < takers) {
    // An idle thread takes it; wake a sleeper when the spinners and the
    // threads starting up are all spoken for.
    Push(task);
    ++in_flight_;
    bool wake = queued_ > spinning_ + starting_;
    lock.unlock();
    if (wake) work_cv_.notify_one();
    return;
  }
  if (threads_ - parked_ < options_.max_threads) {
    Push(task);
    ++in_flight_;
    StartThreadLocked(lock);
    return;
  }
  if (queued_ - takers < options_.max_queue) {
    // Waits for a busy thread to finish its task.
    Push(task);
    ++in_flight_;
    return;
  }
  ++refused_;
  lock.unlock();
  task->Refuse();
}

int WorkerPool::StartThread() {
  if (options_.start_thread) return options_.start_thread(&WorkerPool::ThreadMain, this);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t stack = std::max<std::size_t>(options_.stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &WorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attr);
  return rc;
}

void WorkerPool::StartThreadLocked(std::unique_lock<std::mutex>& lock) {
  ++threads_;
  ++starting_;
  lock.unlock();
  int rc = StartThread();
  lock.lock();
  if (rc == 0) return;
  --threads_;
  --starting_;
  if (threads_ > 0) {
    // A live thread takes the queued tasks when it finishes its own.
    base::Log("WARNING http: cannot start a worker thread ({}); the request waits for a busy one",
              base::ErrnoText(rc));
    return;
  }
  // No thread is alive to take what is queued, and none could be started:
  // those tasks would wait for ever (and the destructor with them).
  base::Log("WARNING http: cannot start a worker thread ({}); refusing {} queued request(s)", base::ErrnoText(rc),
            queued_);
  Task* refused = head_;
  std::size_t n = queued_;
  head_ = tail_ = nullptr;
  queued_ = 0;
  queued_hint_.store(0, std::memory_order_relaxed);
  refused_ += n;
  lock.unlock();
  while (refused != nullptr) {
    Task* next = refused->next_;
    refused->next_ = nullptr;
    refused->Refuse();
    refused = next;
  }
  lock.lock();
  in_flight_ -= n;
  state_cv_.notify_all();
}

void* WorkerPool::ThreadMain(void* self) {
  auto* pool = static_cast<WorkerPool*>(self);
  pthread_setname_np(pthread_self(), pool->options_.thread_name);
  pool->Run();
  return nullptr;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (threads_ - parked_ > options_.max_threads) {
      // Tasks that unparked pushed the busy count past the ceiling: this
      // thread retires rather than take more work. It may have been woken
      // for a queued task: pass the wake on.
      if (queued_ > 0) work_cv_.notify_one();
      break;
    }
    if (Task* task = Pop()) {
      lock.unlock();
      task->Run();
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
      for (unsigned i = 1; queued_hint_.load(std::memory_order_relaxed) == 0; ++i) {
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --spinning_;
      if (queued_ > 0) continue;
    }
    // A task taken by a thread that finished first leaves the woken one
    // without work; the predicate sends it back to wait.
    ++sleeping_;
    bool woke = work_cv_.wait_for(lock, options_.idle_timeout, [this] { return queued_ > 0 || stopping_; });
    --sleeping_;
    if (!woke) break;
  }
  --threads_;
  // A retiring thread leaves at least max_threads others; an idle one leaves
  // nothing queued: no task is stranded.
  assert(queued_ == 0 || threads_ > 0);
  state_cv_.notify_all();
}

bool WorkerPool::Park() {
  std::unique_lock lock(mu_);
  if (parked_ >= options_.max_parked) return false;
  ++parked_;
  // One busy thread fewer: a task waiting for the ceiling may start now.
  if (ShouldStartLocked()) StartThreadLocked(lock);
  return true;
}

void WorkerPool::Unpark() {
  std::lock_guard lock(mu_);
  assert(parked_ > 0 && "Unpark without Park");
  --parked_;
}

std::size_t WorkerPool::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::Parked() const {
  std::lock_guard lock(mu_);
  return parked_;
}

std::size_t WorkerPool::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void WorkerPool::WaitIdle() const {
  std::unique_lock lock(mu_);
  state_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

}  // namespace vn::http
