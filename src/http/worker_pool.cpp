#include "http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/spin.h"

namespace vn::http {

WorkerPool::WorkerPool(Options options) : options_(std::move(options)) {
  assert(options_.max_threads > 0 && "a pool needs room for one busy thread");
}

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  state_cv_.wait(lock, [this] { return in_flight_ == 0; });
  stopping_ = true;
  std::vector<Slot*> wake;
  while (idle_head_ != nullptr) {
    wake.push_back(idle_head_);
    RemoveIdleLocked(idle_head_);
  }
  searching_ += wake.size();
  lock.unlock();
  for (Slot* slot : wake) slot->wake.release();
  lock.lock();
  state_cv_.wait(lock, [this] { return threads_ == 0 && ending_ == 0; });
  // Every thread has handed in its handle (or one of them carries it in its
  // own join list): joining waits out the rest of their exits.
  std::vector<pthread_t> ended;
  ended.swap(ended_);
  lock.unlock();
  for (pthread_t thread : ended) JoinThread(thread);
}

void WorkerPool::JoinThread(pthread_t thread) {
  int rc = pthread_join(thread, nullptr);
  if (rc != 0) base::Log("WARNING http: cannot join a worker thread ({})", base::ErrnoText(rc));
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

WorkerPool::Slot* WorkerPool::TakeSlotLocked() {
  if (!free_slots_.empty()) {
    Slot* slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  slots_.push_back(std::make_unique<Slot>());
  return slots_.back().get();
}

void WorkerPool::PushIdleLocked(Slot* slot) {
  slot->idle = true;
  slot->prev = nullptr;
  slot->next = idle_head_;
  if (idle_head_ != nullptr) idle_head_->prev = slot;
  idle_head_ = slot;
  ++idle_;
}

void WorkerPool::RemoveIdleLocked(Slot* slot) {
  if (slot->prev != nullptr) {
    slot->prev->next = slot->next;
  } else {
    idle_head_ = slot->next;
  }
  if (slot->next != nullptr) slot->next->prev = slot->prev;
  slot->prev = slot->next = nullptr;
  slot->idle = false;
  --idle_;
}

std::size_t WorkerPool::CapacityLocked() const {
  std::size_t unparked = threads_ - parked_;
  std::size_t startable = unparked < options_.max_threads ? options_.max_threads - unparked : 0;
  return searching_ + idle_ + startable + options_.max_queue;
}

WorkerPool::Searcher WorkerPool::EnsureSearcherLocked() {
  Searcher s;
  if (queued_ == 0 || searching_ > 0 || stopping_) return s;
  if (idle_head_ != nullptr) {
    s.wake = idle_head_;
    RemoveIdleLocked(idle_head_);
    ++searching_;
  } else if (threads_ - parked_ < options_.max_threads) {
    s.start = true;
    ++threads_;
    ++searching_;
  }
  return s;
}

void WorkerPool::Act(Searcher s) {
  if (s.wake != nullptr) s.wake->wake.release();
  if (!s.start) return;
  int rc = StartThread();
  if (rc == 0) return;
  std::unique_lock lock(mu_);
  --threads_;
  --searching_;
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
  RefuseQueuedLocked(lock);
}

void WorkerPool::RefuseQueuedLocked(std::unique_lock<std::mutex>& lock) {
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

void WorkerPool::SubmitBatch(Task* const* tasks, std::size_t n) {
  Task* refused = nullptr;  // linked through next_, refused outside the lock
  Task** refused_tail = &refused;
  Searcher searcher;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) {
      Task* task = tasks[i];
      if (queued_ < CapacityLocked()) {
        Push(task);
        ++in_flight_;
      } else {
        ++refused_;
        task->next_ = nullptr;
        *refused_tail = task;
        refused_tail = &task->next_;
      }
    }
    searcher = EnsureSearcherLocked();
  }
  Act(searcher);
  while (refused != nullptr) {
    Task* next = refused->next_;
    refused->next_ = nullptr;
    refused->Refuse();
    refused = next;
  }
}

void WorkerPool::Resume(Task* task) {
  Searcher searcher;
  {
    std::lock_guard lock(mu_);
    Push(task);
    ++in_flight_;
    searcher = EnsureSearcherLocked();
  }
  Act(searcher);
}

int WorkerPool::StartThread() {
  if (options_.start_thread) return options_.start_thread(&WorkerPool::ThreadMain, this);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  std::size_t stack = std::max<std::size_t>(options_.stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &WorkerPool::ThreadMain, this);
  pthread_attr_destroy(&attr);
  return rc;
}

void* WorkerPool::ThreadMain(void* self) {
  auto* pool = static_cast<WorkerPool*>(self);
  pthread_setname_np(pthread_self(), pool->options_.thread_name);
  pool->Run();
  return nullptr;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  Slot* slot = TakeSlotLocked();
  bool searching = true;  // a new thread was started to look for work
  for (;;) {
    if (threads_ - parked_ > options_.max_threads) {
      // Tasks that unparked pushed the busy count past the ceiling: this
      // thread retires rather than take more work.
      break;
    }
    if (Task* task = Pop()) {
      Searcher next;
      if (searching) {
        searching = false;
        --searching_;
        next = EnsureSearcherLocked();  // more may be queued behind this one
      }
      lock.unlock();
      Act(next);
      task->Run();
      lock.lock();
      --in_flight_;
      state_cv_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (!searching && searching_ < kMaxSpinners) {
      searching = true;
      ++searching_;
    }
    if (searching) {
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (unsigned i = 1; queued_hint_.load(std::memory_order_relaxed) == 0; ++i) {
        base::CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      if (queued_ > 0 || stopping_) continue;
      searching = false;
      --searching_;
    }
    PushIdleLocked(slot);
    lock.unlock();
    bool woken = slot->wake.try_acquire_for(options_.idle_timeout);
    lock.lock();
    if (!woken) {
      if (slot->idle) {
        RemoveIdleLocked(slot);
        break;  // idle for the whole timeout: retire
      }
      // A waker took this slot off the list just now: take its release.
      lock.unlock();
      slot->wake.acquire();
      lock.lock();
    }
    searching = true;  // the waker counted this thread as searching
  }
  if (searching) --searching_;
  --threads_;
  ++ending_;
  free_slots_.push_back(slot);
  Searcher next = EnsureSearcherLocked();  // should this thread have been the one
  lock.unlock();
  Act(next);
  // The last use of the pool: from here this thread only joins the threads
  // that ended before it, outside the lock, and then its own exit remains,
  // which whoever joins it waits for.
  std::vector<pthread_t> ended;
  lock.lock();
  ended.swap(ended_);
  ended_.push_back(pthread_self());
  --ending_;
  state_cv_.notify_all();
  lock.unlock();
  for (pthread_t thread : ended) JoinThread(thread);
}

bool WorkerPool::Park() {
  Searcher next;
  {
    std::lock_guard lock(mu_);
    if (parked_ >= options_.max_parked) return false;
    ++parked_;
    // One busy thread fewer: a task waiting for the ceiling may start now.
    next = EnsureSearcherLocked();
  }
  Act(next);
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
