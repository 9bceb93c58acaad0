// WorkerPool: an elastic pool of threads that runs blocking tasks, with a
// ceiling on busy threads, a bounded queue behind it and a separate bound on
// parked tasks. An idle thread takes a new task; when none is idle and the
// ceiling allows, a new thread is started; past the ceiling the task waits
// in the queue for a thread to come free; past the queue it is refused.
// Threads left idle for the idle timeout end, so a burst does not leave a
// thousand threads behind.
//
//   struct Job final : vn::http::WorkerPool::Task {
//     void Run() override { ServeOneRequest(); }
//     void Refuse() override { AnswerBusy(); }
//   };
//   vn::http::WorkerPool pool({.max_threads = 256, .max_queue = 1024});
//   pool.Submit(&job);   // job must live until Run or Refuse was called
//
// A task that is about to wait a long time (a long poll) calls Park from its
// thread: from then until Unpark its thread counts against max_parked
// instead of max_threads, so parked tasks never hold back other work; Park
// refuses once max_parked tasks are parked. Threads alive never exceed
// max_threads + max_parked.
//
// Threads are created with a modest stack (the option), so many parked
// tasks stay cheap in memory. Waking a thread is the dearest part of a
// hand-off, so the pool wakes as few as it can: a submitter wakes (or
// starts) a thread only when none is already looking for work, and a thread
// that finds a task wakes the next one only if more are queued. Under
// steady load a thread that finishes a task first spins briefly for the
// next one (at most kMaxSpinners threads at a time), which spares the
// submitter a wake-up and the task a context switch.
//
// A thread that ends is joined: by the next thread that ends, or at the
// latest by the destructor. So once the pool is destroyed none of its
// threads is alive, their thread-local cleanup (libpq's, OpenSSL's) done
// too; a thread still ending then would race the process's exit, which
// frees the same state.
//
// Thread-safety: every member may be called from any thread, except Park and
// Unpark (from the thread running a task). Destruction waits for every
// accepted task to run or be refused, then for every thread to end.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "base/thread_annotations.h"

namespace vn::http {

class WorkerPool {
 public:
  // A unit of work. Exactly one of Run and Refuse is called, once per
  // Submit (or Resume).
  class Task {
   public:
    // Runs on a pool thread. Must not throw: an escaping exception ends the
    // process.
    virtual void Run() = 0;
    // Called instead of Run when the pool cannot run the task: from Submit
    // (queue full, or no thread can be started and none is alive) on the
    // submitting thread, or later from whichever thread found that the
    // threads meant to run it could not be started. Must not throw or block.
    virtual void Refuse() = 0;

   protected:
    ~Task() = default;

   private:
    friend class WorkerPool;
    Task* next_ = nullptr;  // the pool's queue link
  };

  // Starts a joinable thread running `main(arg)`, as pthread_create with
  // default attributes does; returns 0, or an errno value when no thread
  // could be started. The pool joins the thread once `main` has returned.
  using ThreadStarter = std::function<int(void* (*main)(void*), void* arg)>;

  struct Options {
    // Ceiling on threads running tasks that are not parked.
    std::size_t max_threads = 512;
    // Tasks that may wait for a thread once max_threads are busy.
    std::size_t max_queue = 1024;
    // Tasks that may be parked at once.
    std::size_t max_parked = 1024;
    // Stack size of each thread, in bytes (at least PTHREAD_STACK_MIN).
    std::size_t stack_bytes = 512 * 1024;
    // How long a thread waits for a new task before it ends.
    std::chrono::milliseconds idle_timeout{10'000};
    // Thread name shown by the system tools (at most 15 bytes).
    const char* thread_name = "vn-worker";
    // For tests: how threads are started. Empty: joinable pthreads with the
    // stack size above.
    ThreadStarter start_thread;
  };

  explicit WorkerPool(Options options);
  WorkerPool();
  // Waits for every accepted task to run or be refused, then joins every
  // thread the pool started.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, or refuses it (calling task->Refuse()
  // before returning) when max_threads are busy and max_queue tasks already
  // wait, or when no thread can be started and none is alive to take it.
  // A task accepted while no thread could be started waits for a live one;
  // should every thread be gone then, it is refused. `task` must stay valid
  // until Run or Refuse was called; the pool never touches it afterwards.
  void Submit(Task* task) { SubmitBatch(&task, 1); }
  // Submit for each of `tasks` in order, under one lock and with one round
  // of wake-ups.
  void SubmitBatch(Task* const* tasks, std::size_t n);
  // Runs again a task whose Run returned while the task stays alive
  // outside the pool (a request suspended until its wait ends, counted by
  // the front against its own bound): queued past max_queue, within the
  // ceiling on busy threads. Refused, as Submit, only when no thread can be
  // started and none is alive.
  void Resume(Task* task);

  // Marks the task running on the calling pool thread as parked. Returns
  // false, changing nothing, when max_parked tasks are parked already. A
  // task parks at most once at a time and unparks before it returns.
  [[nodiscard]] bool Park();
  // Ends the park of the task running on the calling pool thread. Its thread
  // counts as busy again, even past max_threads for a moment; no new thread
  // starts until the busy count is below the ceiling.
  void Unpark();

  // Tasks accepted and not yet finished (queued, running or parked).
  std::size_t InFlight() const;
  // Threads alive now, idle, busy or parked.
  std::size_t Threads() const;
  // Tasks parked now.
  std::size_t Parked() const;
  // Tasks refused so far.
  std::size_t Refused() const;
  // Blocks until no task is in flight.
  void WaitIdle() const;

 private:
  static constexpr std::size_t kMaxSpinners = 2;
  static constexpr std::chrono::microseconds kSpinTime{50};

  // Where an idle thread sleeps until it is woken or its idle timeout ends.
  // Slots outlive their threads (they are reused), so a waker may release
  // one after dropping the lock.
  struct Slot {
    std::binary_semaphore wake{0};
    Slot* prev = nullptr;  // the idle list, most recently idle first
    Slot* next = nullptr;
    bool idle = false;  // on the idle list
  };
  // What must happen once the lock is dropped so that a queued task has a
  // thread looking for it.
  struct Searcher {
    Slot* wake = nullptr;  // release this idle thread
    bool start = false;    // start a thread
  };

  static void* ThreadMain(void* self);
  // Joins a thread that has handed in its handle; a failure is logged.
  static void JoinThread(pthread_t thread);
  void Run();
  int StartThread();
  // Sees that some thread looks for queued work: wakes an idle one or
  // starts one (within the ceiling) when none is searching. Callers carry
  // out the returned action after dropping the lock.
  Searcher EnsureSearcherLocked() VN_REQUIRES(mu_);
  // Carries out `s`. REQUIRES: mu_ not held.
  void Act(Searcher s);
  // Tasks that may be queued now: those a thread (searching, idle, or
  // startable within the ceiling) will take, plus max_queue.
  std::size_t CapacityLocked() const VN_REQUIRES(mu_);
  void Push(Task* task) VN_REQUIRES(mu_);
  Task* Pop() VN_REQUIRES(mu_);
  Slot* TakeSlotLocked() VN_REQUIRES(mu_);
  void PushIdleLocked(Slot* slot) VN_REQUIRES(mu_);
  void RemoveIdleLocked(Slot* slot) VN_REQUIRES(mu_);
  // Refuses every queued task. REQUIRES: mu_ held through `lock`, which is
  // dropped around the refusals.
  void RefuseQueuedLocked(std::unique_lock<std::mutex>& lock);

  const Options options_;

  mutable std::mutex mu_;
  mutable std::condition_variable state_cv_;  // a task finished, or a thread ended
  // The queue: an intrusive FIFO list through Task::next_.
  Task* head_ VN_GUARDED_BY(mu_) = nullptr;
  Task* tail_ VN_GUARDED_BY(mu_) = nullptr;
  std::size_t queued_ VN_GUARDED_BY(mu_) = 0;
  // Threads looking for queued work: spinning, woken, or starting. While a
  // task is queued and a thread could take it, at least one searches; one
  // that finds a task makes sure another searches before it runs the task.
  // So a burst costs its submitter one wake-up at most, and a steady flow
  // none while a spinner is about.
  std::size_t searching_ VN_GUARDED_BY(mu_) = 0;
  std::size_t threads_ VN_GUARDED_BY(mu_) = 0;
  std::size_t parked_ VN_GUARDED_BY(mu_) = 0;
  std::size_t in_flight_ VN_GUARDED_BY(mu_) = 0;
  std::size_t refused_ VN_GUARDED_BY(mu_) = 0;
  bool stopping_ VN_GUARDED_BY(mu_) = false;
  // Threads that have left threads_ but may still use the pool (they are
  // starting or waking their successor).
  std::size_t ending_ VN_GUARDED_BY(mu_) = 0;
  // Threads done with the pool and not yet joined. The next thread to end
  // joins them (so at most a few wait here in steady state), the destructor
  // the rest. A thread's handle is added by the thread itself, last of all.
  std::vector<pthread_t> ended_ VN_GUARDED_BY(mu_);
  // Idle threads, most recently idle first (woken first, so the others
  // reach their idle timeout and end).
  Slot* idle_head_ VN_GUARDED_BY(mu_) = nullptr;
  std::size_t idle_ VN_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Slot>> slots_ VN_GUARDED_BY(mu_);
  std::vector<Slot*> free_slots_ VN_GUARDED_BY(mu_);
  // The spinners' view of queued_, read without the lock.
  std::atomic<std::size_t> queued_hint_{0};
};

}  // namespace vn::http
