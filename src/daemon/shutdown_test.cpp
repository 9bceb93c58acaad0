/*
 * Tests gracefulShutdown against a live front on loopback, a real Loops and a drain scheduler
 * whose pass is a probe. Each test starts work (a parked long poll, open connections, a pass or a
 * loop run), starts capturing the log, calls gracefulShutdown and checks the state once it
 * returns. Where a store matters, the tenant manager is closed only after the call, and an empty
 * probe error shows the pass read its store before that. A 50ms budget forces the cancellation and
 * budget-exhaustion paths.
 */
#include "daemon/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "daemon/drains.h"
#include "drain/scheduler.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/test_client.h"
#include "httpx/reply.h"
#include "server/park.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "ticks/loops.h"
#include "ticks/ticks_test_fixture.h"

namespace vn::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using vn::testing::Eventually;

// What a test pass saw.
struct PassProbe {
  // Tests wait on this before shutting down, so that a pass is already in progress.
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};  // its context was cancelled before it ended
  // Set last in the pass, so true means the store read and any error are already recorded.
  std::atomic<bool> finished{false};
  // Guards error, which the pass thread writes and the test thread reads.
  std::mutex mu;
  std::string error;  // the failure of its last store read, if any
};

// A pass that works until told to stop (its yield test, or with
// `ignore_yield` only its cancelled context), and then, as a pass finishing
// its current item would, reads its tenant's store once more.
StorePass ProbePass(PassProbe& probe, bool ignore_yield) {
  return [&probe, ignore_yield](const base::Context& ctx, const std::string&, store::Store& store, base::TimePoint,
                                const drain::YieldFn& yield) {
    probe.started = true;
    while (!ctx.Done() && (ignore_yield || !yield())) std::this_thread::sleep_for(1ms);
    // False when the yield ended the wait before any cancellation.
    probe.cancelled = ctx.Done();
    try {
      // A read after stopping, as a real pass finishing its item would do; had the store been
      // closed under it, the thrown error lands in probe.error.
      store.Usage();
    } catch (const base::Error& e) {
      std::lock_guard<std::mutex> lock(probe.mu);
      probe.error = e.what();
    }
    probe.finished = true;
  };
}

// An API server with a long poll that parks until the server drains, on a
// front listening on loopback; the loops at their default cadences (none
// falls due during a test).
class ShutdownTest : public ticks::TicksFixture {
 protected:
  void SetUp() override {
    TicksFixture::SetUp();
    // A skipped engine has nothing set up, so nothing below may run.
    if (IsSkipped()) return;
    tenant_ = NewTenant();
    http::Handler handler = server_->Mux({[this](http::Mux& mux) {
      mux.Handle("GET /test/park", [this](http::ResponseWriter& w, http::Request& r) {
        // The deadline is an hour away, so within a test only the server's draining can release
        // the poll.
        server::Parked p = server_->parkReleased(w, r, nullptr, nullptr, std::chrono::steady_clock::now() + 1h);
        if (!p.ok) return;
        // The outcome goes out as its integer value; the first test expects 2 for a poll released
        // by draining.
        httpx::WriteJSON(w, 200,
                         base::JsonValue::Object({{"outcome", base::JsonValue::Int(static_cast<int>(p.outcome))}}));
      });
    }});
    http::ServerOptions options;
    // Port 0 lets the system pick a free port, which tests read back through Port().
    options.address = "127.0.0.1:0";
    front_ = std::make_unique<http::Server>(options, handler);
    front_->Start();
  }

  // Destroys the front, then the loops and the scheduler, before TicksFixture::TearDown runs,
  // since all three were built over the fixture's objects.
  void TearDown() override {
    front_.reset();
    loops_.reset();
    scheduler_.reset();
    TicksFixture::TearDown();
  }

  ticks::Loops& Loops(ticks::LoopSettings settings = {}) {
    // The fixture's clock is set whatever the caller passed, so every test's loops run on the same
    // clock.
    settings.clock = clock_.Fn();
    loops_ = std::make_unique<ticks::Loops>(*control_, *manager_, server_->Departures(), server_->Limiters(), settings);
    return *loops_;
  }

  drain::Scheduler& Scheduler(PassProbe& probe, bool ignore_yield) {
    scheduler_ = newDrainScheduler({"test drain", ProbePass(probe, ignore_yield)}, *control_, *manager_, clock_.Fn());
    return *scheduler_;
  }

  std::string tenant_;
  std::unique_ptr<http::Server> front_;
  std::unique_ptr<ticks::Loops> loops_;
  std::unique_ptr<drain::Scheduler> scheduler_;
};

TEST_P(ShutdownTest, AnswersParkedPollsReleasesIdleConnectionsAndWaitsForPassesBeforeStoresClose) {
  PassProbe probe;
  drain::Scheduler& sched = Scheduler(probe, /*ignore_yield=*/false);
  ticks::Loops& loops = Loops();
  loops.Start();

  // The parked poll must be answered once the server drains, not held until the front is stopped.
  http::testing::TestConn poll(front_->Port());
  ASSERT_TRUE(poll.Send("GET /test/park HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return front_->ParkedRequests() == 1; }));
  http::testing::TestConn idle(front_->Port());
  // One completed request leaves this connection idle on keep-alive.
  ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.ReadReply()->status, 200);
  http::testing::TestConn silent(front_->Port());  // never sends a request

  // Starts the probe pass; the wait below ensures it is mid-pass when the shutdown begins.
  sched.Tick();
  ASSERT_TRUE(Eventually([&] { return probe.started.load(); }));

  // Capture starts only now, so just the shutdown's own lines are checked.
  vn::testing::LogCapture logs;
  gracefulShutdown(*server_, *front_, loops, {&sched});
  // Returned only once the pass had finished its store read.
  EXPECT_TRUE(probe.finished.load());
  EXPECT_FALSE(probe.cancelled.load()) << "it ended at its yield, within the budget";
  // Confirms the scheduler counts no pass left running.
  EXPECT_EQ(sched.Running(), 0u);

  std::optional<http::testing::TestReply> reply = poll.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"outcome\":2}\n") << "answered as drained";
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());

  ASSERT_FALSE(logs.Lines().empty());
  EXPECT_EQ(logs.Lines().front(), "vigilnest: shutting down");
  // With the default budget and a pass that stops at its yield, nothing is exhausted or cancelled.
  EXPECT_THAT(logs.Lines(), Not(Contains(HasSubstr("exhausted"))));
  EXPECT_THAT(logs.Lines(), Not(Contains(HasSubstr("cancelling"))));

  // Stores close only after gracefulShutdown returned, in the order the header requires.
  manager_->Close();
  std::lock_guard<std::mutex> lock(probe.mu);
  EXPECT_EQ(probe.error, "");
}

TEST_P(ShutdownTest, PassPastTheBudgetIsCancelledAndWaitedForBeforeStoresClose) {
  PassProbe probe;
  // With ignore_yield the pass ends only when the budget runs out and its context is cancelled.
  drain::Scheduler& sched = Scheduler(probe, /*ignore_yield=*/true);
  ticks::Loops& loops = Loops();
  loops.Start();
  sched.Tick();
  ASSERT_TRUE(Eventually([&] { return probe.started.load(); }));

  vn::testing::LogCapture logs;
  gracefulShutdown(*server_, *front_, loops, {&sched}, 50ms);
  EXPECT_TRUE(probe.finished.load());
  // The pass ran past the 50ms budget, so its context was cancelled before it ended.
  EXPECT_TRUE(probe.cancelled.load());
  EXPECT_THAT(logs.Lines(),
              Contains("vigilnest: test drain: 1 passes still running at the shutdown deadline; cancelling them"));

  manager_->Close();
  std::lock_guard<std::mutex> lock(probe.mu);
  EXPECT_EQ(probe.error, "") << "the store was still open when the cancelled pass read it";
}

TEST_P(ShutdownTest, LoopRunPastTheBudgetIsCancelledAndWaitedFor) {
  ticks::LoopSettings settings;
  // A 1ms interval lets the stuck drain start soon after Start.
  settings.tick_interval = 1ms;
  ticks::Loops& loops = Loops(settings);
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  loops.AddDrain("stuck", [&](const base::Context& ctx) {
    started = true;
    const base::Signal never;  // only the cancelled context ends the wait
    base::WaitFor(ctx, never);
    returned = true;
  });
  loops.Start();
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  vn::testing::LogCapture logs;
  gracefulShutdown(*server_, *front_, loops, {}, 50ms);
  // True only if gracefulShutdown cancelled the run and then waited for it to return.
  EXPECT_TRUE(returned.load());
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: tick stuck is still running at the shutdown deadline; cancelling it"));
}

TEST_P(ShutdownTest, RequestPastTheBudgetIsLoggedAndTheShutdownGoesOn) {
  ticks::Loops& loops = Loops();
  http::testing::TestConn slow(front_->Port());
  // A request begun (its first bytes sent) but not finished holds the
  // front until the budget runs out.
  ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\n"));
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 1; }));

  vn::testing::LogCapture logs;
  gracefulShutdown(*server_, *front_, loops, {}, 50ms);
  // The exhaustion line shows the budget as passed in, here 50ms.
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: shutdown budget (50ms) exhausted: context deadline exceeded"));
  EXPECT_TRUE(slow.WaitClosed());
}

VN_INSTANTIATE_ENGINES(ShutdownTest);

}  // namespace
}  // namespace vn::daemon
