#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace vn::http {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A task that runs a function, and remembers whether it ran or was refused.
class FuncTask final : public WorkerPool::Task {
 public:
  explicit FuncTask(std::function<void()> fn = [] {}) : fn_(std::move(fn)) {}
  void Run() override {
    fn_();
    ran = true;
  }
  void Refuse() override { refused = true; }

  std::atomic<bool> ran{false};
  std::atomic<bool> refused{false};

 private:
  std::function<void()> fn_;
};

// Tasks, kept alive past the pool (declare before the pool).
class Tasks {
 public:
  FuncTask* Add(std::function<void()> fn = [] {}) {
    tasks_.push_back(std::make_unique<FuncTask>(std::move(fn)));
    return tasks_.back().get();
  }

 private:
  std::vector<std::unique_ptr<FuncTask>> tasks_;
};

// A signal that blocks tasks until the test opens it.
std::shared_ptr<base::Signal> Gate() { return base::Signal::Make(); }

void Block(const std::shared_ptr<base::Signal>& gate) { gate->WaitUntil(std::chrono::steady_clock::now() + 20s); }

WorkerPool::Options Opts(std::size_t max_threads, std::size_t max_queue, std::size_t max_parked = 16) {
  WorkerPool::Options o;
  o.max_threads = max_threads;
  o.max_queue = max_queue;
  o.max_parked = max_parked;
  o.stack_bytes = 256 * 1024;
  return o;
}

TEST(WorkerPoolTest, EveryTaskGetsAThreadUpToTheCeiling) {
  // Tasks that block until all of them run at once can only finish when the
  // pool never makes one wait for another below the ceiling.
  constexpr int kTasks = 64;
  Tasks tasks;
  WorkerPool pool(Opts(kTasks, 0));
  std::atomic<int> started{0};
  auto all = Gate();
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit(tasks.Add([&] {
      if (++started == kTasks) all->Close();
      Block(all);
    }));
  }
  pool.WaitIdle();
  EXPECT_TRUE(all->IsClosed());
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(pool.Refused(), 0u);
}

TEST(WorkerPoolTest, IdleThreadsAreReusedThenRetired) {
  Tasks tasks;
  WorkerPool::Options o = Opts(8, 8);
  o.idle_timeout = 200ms;
  WorkerPool pool(o);
  for (int round = 0; round < 20; ++round) {
    pool.Submit(tasks.Add());
    pool.WaitIdle();
  }
  // Sequential tasks reuse the same thread (one may still be finishing).
  EXPECT_LE(pool.Threads(), 2u);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // And a new task after retirement still runs.
  FuncTask* late = tasks.Add();
  pool.Submit(late);
  pool.WaitIdle();
  EXPECT_TRUE(late->ran.load());
}

TEST(WorkerPoolTest, DestructionWaitsForTasks) {
  Tasks tasks;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  auto gate = Gate();
  std::thread opener;
  {
    WorkerPool pool(Opts(4, 4));
    pool.Submit(tasks.Add([&] {
      started = true;
      Block(gate);
      done = true;
    }));
    opener = std::thread([&started, gate] {
      Eventually([&] { return started.load(); });
      gate->Close();
    });
  }  // waits for the task, which waits for the opener
  EXPECT_TRUE(done.load());
  opener.join();
}

TEST(WorkerPoolTest, PastTheCeilingTasksQueueThenAreRefused) {
  Tasks tasks;
  WorkerPool pool(Opts(/*max_threads=*/2, /*max_queue=*/3));
  auto gate = Gate();
  std::atomic<int> running{0};
  auto blocker = [&] {
    ++running;
    Block(gate);
  };
  std::vector<FuncTask*> accepted;
  for (int i = 0; i < 2; ++i) {
    accepted.push_back(tasks.Add(blocker));
    pool.Submit(accepted.back());
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  for (int i = 0; i < 3; ++i) {
    accepted.push_back(tasks.Add(blocker));
    pool.Submit(accepted.back());
  }
  // The queue is full: the next one is refused before Submit returns.
  FuncTask* over = tasks.Add(blocker);
  pool.Submit(over);
  EXPECT_TRUE(over->refused.load());
  EXPECT_EQ(pool.Refused(), 1u);
  EXPECT_EQ(pool.Threads(), 2u) << "no thread past the ceiling";
  EXPECT_EQ(running.load(), 2) << "queued tasks wait for a busy thread";
  EXPECT_EQ(pool.InFlight(), 5u);

  gate->Close();
  pool.WaitIdle();
  for (FuncTask* t : accepted) {
    EXPECT_TRUE(t->ran.load());
    EXPECT_FALSE(t->refused.load());
  }
  EXPECT_FALSE(over->ran.load());
  EXPECT_LE(pool.Threads(), 2u);
}

TEST(WorkerPoolTest, AParkedTaskLetsAQueuedOneRun) {
  Tasks tasks;
  WorkerPool pool(Opts(/*max_threads=*/1, /*max_queue=*/1, /*max_parked=*/1));
  auto may_park = Gate();
  auto unpark = Gate();
  std::atomic<bool> parked{false};
  pool.Submit(tasks.Add([&] {
    Block(may_park);
    parked = pool.Park();
    Block(unpark);
    if (parked) pool.Unpark();
  }));
  FuncTask* queued = tasks.Add();
  pool.Submit(queued);
  EXPECT_FALSE(queued->ran.load()) << "one busy thread at most";
  EXPECT_EQ(pool.Threads(), 1u);

  may_park->Close();
  // The park frees the busy slot: the queued task runs while the first is
  // still parked.
  ASSERT_TRUE(Eventually([&] { return queued->ran.load(); }));
  EXPECT_TRUE(Eventually([&] { return parked.load(); }));
  EXPECT_EQ(pool.Parked(), 1u);
  EXPECT_EQ(pool.Threads(), 2u);
  unpark->Close();
  pool.WaitIdle();
  EXPECT_EQ(pool.Parked(), 0u);
}

TEST(WorkerPoolTest, ParksHaveTheirOwnBound) {
  Tasks tasks;
  WorkerPool pool(Opts(/*max_threads=*/1, /*max_queue=*/0, /*max_parked=*/2));
  auto release = Gate();
  std::atomic<int> parked{0};
  std::atomic<int> refused_parks{0};
  auto poll = [&] {
    if (!pool.Park()) {
      ++refused_parks;
      return;
    }
    ++parked;
    Block(release);
    pool.Unpark();
  };
  // Each parked task frees the single busy slot for the next submission.
  for (int i = 0; i < 2; ++i) {
    pool.Submit(tasks.Add(poll));
    ASSERT_TRUE(Eventually([&] { return parked.load() == i + 1; }));
  }
  // A third long poll runs (the busy slot is free) but may not park.
  FuncTask* third = tasks.Add(poll);
  pool.Submit(third);
  ASSERT_TRUE(Eventually([&] { return third->ran.load(); }));
  EXPECT_EQ(refused_parks.load(), 1);
  EXPECT_EQ(pool.Parked(), 2u);
  EXPECT_LE(pool.Threads(), 3u) << "max_threads + max_parked";
  release->Close();
  pool.WaitIdle();
}

TEST(WorkerPoolTest, UnparkedTasksPastTheCeilingLeaveNoExtraThreads) {
  Tasks tasks;
  WorkerPool pool(Opts(/*max_threads=*/1, /*max_queue=*/4, /*max_parked=*/4));
  auto release = Gate();
  std::atomic<int> parked{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit(tasks.Add([&] {
      bool ok = pool.Park();
      EXPECT_TRUE(ok);
      ++parked;
      Block(release);
      if (ok) pool.Unpark();
    }));
    ASSERT_TRUE(Eventually([&] { return parked.load() == i + 1; }));
  }
  EXPECT_EQ(pool.Threads(), 3u);
  // All three come back busy at once (past the ceiling of one); then the
  // surplus threads retire rather than take more work.
  release->Close();
  pool.WaitIdle();
  FuncTask* after = tasks.Add();
  pool.Submit(after);
  pool.WaitIdle();
  EXPECT_TRUE(after->ran.load());
  EXPECT_TRUE(Eventually([&] { return pool.Threads() <= 1u; }));
}

TEST(WorkerPoolTest, NoThreadAtAllRefusesInsteadOfHanging) {
  Tasks tasks;
  std::atomic<int> attempts{0};
  WorkerPool::Options o = Opts(4, 4);
  o.start_thread = [&](void* (*)(void*), void*) {
    ++attempts;
    return EAGAIN;
  };
  {
    WorkerPool pool(o);
    FuncTask* t = tasks.Add();
    pool.Submit(t);
    EXPECT_TRUE(t->refused.load()) << "refused before Submit returned";
    EXPECT_FALSE(t->ran.load());
    EXPECT_EQ(pool.InFlight(), 0u);
    EXPECT_EQ(pool.Threads(), 0u);
    EXPECT_EQ(attempts.load(), 1);
  }  // the destructor returns: nothing is stranded in the queue
}

TEST(WorkerPoolTest, AFailedStartWaitsForALiveThread) {
  Tasks tasks;
  std::atomic<int> starts{0};
  WorkerPool::Options o = Opts(4, 4);
  // The first thread starts; every later start fails.
  o.start_thread = [&](void* (*main)(void*), void* arg) {
    if (starts++ > 0) return EAGAIN;
    pthread_t thread;
    return pthread_create(&thread, nullptr, main, arg);
  };
  WorkerPool pool(o);
  auto gate = Gate();
  std::atomic<bool> running{false};
  FuncTask* busy = tasks.Add([&] {
    running = true;
    Block(gate);
  });
  pool.Submit(busy);
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  FuncTask* waiting = tasks.Add();
  pool.Submit(waiting);
  EXPECT_FALSE(waiting->refused.load()) << "a live thread will take it";
  EXPECT_EQ(starts.load(), 2);
  gate->Close();
  pool.WaitIdle();
  EXPECT_TRUE(busy->ran.load());
  EXPECT_TRUE(waiting->ran.load());
}

// How the last threads of a pool ended, seen from their thread-local
// cleanup, which runs after the pool's own code on the thread returned.
struct ThreadEnds {
  // Closed by the test once the pool's destructor has returned.
  std::shared_ptr<base::Signal> pool_gone = Gate();
  std::atomic<int> before_pool_gone{0};
  std::atomic<int> after_pool_gone{0};
};

// A thread-local whose destructor records whether the pool was still being
// destroyed. It lingers a little first, as libpq's and OpenSSL's thread
// cleanup may: a pool that does not wait for its threads is gone by then.
struct EndProbe {
  std::shared_ptr<ThreadEnds> ends;
  ~EndProbe() {
    if (!ends) return;
    bool gone = ends->pool_gone->WaitUntil(std::chrono::steady_clock::now() + 100ms);
    ++(gone ? ends->after_pool_gone : ends->before_pool_gone);
  }
};
thread_local EndProbe end_probe;

// Threads of this process whose name is `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(WorkerPoolTest, NoThreadOutlivesThePool) {
  // A thread that is still ending when the pool (and then the process) goes
  // races the exit's own cleanup of what the thread's cleanup frees.
  struct Case {
    const char* name;
    bool retire_first;  // threads end by idle timeout before the destruction
  };
  for (const Case& c : {Case{"idle at destruction", false}, Case{"retired before destruction", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kThreads = 3;
    const std::string thread_name = "vn-test-ends";
    auto ends = std::make_shared<ThreadEnds>();
    Tasks tasks;
    {
      WorkerPool::Options o = Opts(kThreads, 0);
      o.thread_name = thread_name.c_str();
      o.idle_timeout = c.retire_first ? 1ms : 10min;
      WorkerPool pool(o);
      std::atomic<int> started{0};
      auto all = Gate();
      for (int i = 0; i < kThreads; ++i) {
        pool.Submit(tasks.Add([&] {
          end_probe.ends = ends;
          if (++started == kThreads) all->Close();
          Block(all);
        }));
      }
      pool.WaitIdle();
      ASSERT_EQ(pool.Refused(), 0u);
      if (c.retire_first) {
        ASSERT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
      }
    }
    ends->pool_gone->Close();
    EXPECT_EQ(ThreadsNamed(thread_name), 0) << "a pool thread is still alive";
    EXPECT_EQ(ends->before_pool_gone.load(), kThreads);
    EXPECT_EQ(ends->after_pool_gone.load(), 0);
  }
}

}  // namespace
}  // namespace vn::http
