// Suspended requests over a real front on a loopback port: they wait
// without a worker thread and are answered by their continuations when a
// signal fires, their deadline passes, the client goes or the server shuts
// down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/test_client.h"
#include "testing/eventually.h"

namespace vn::http {
namespace suspend_test {

using namespace std::chrono_literals;
using testing::RoundTrip;
using testing::TestConn;
using vn::testing::Eventually;

std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n"; }

class SuspendTest : public ::testing::Test {
 protected:
  SuspendTest() {
    // Waits for `wake_` (no deadline), answering how the wait ended; a layer
    // outside it stamps a header before the handler suspends.
    mux_.Handle("GET /wait", [this](ResponseWriter& w, Request& r) {
      w.Header().Set("X-Before", "kept");
      Request::Suspension s = r.Suspend();
      if (!s) {
        w.WriteHeader(503);
        w.Write("full");
        return;
      }
      s.ResumeOn(w, {wake_}, std::chrono::steady_clock::time_point::max(), [this](ResponseWriter& w, Request& r) {
        if (r.Context().Done()) {
          ++gone_;
          return;
        }
        ++resumed_;
        w.Write(wake_->IsClosed() ? "woken" : "other");
      });
    });
    // The same with a short deadline and no signal that ever fires.
    mux_.Handle("GET /timeout", [](ResponseWriter& w, Request& r) {
      Request::Suspension s = r.Suspend();
      ASSERT_TRUE(s);
      s.ResumeOn(w, {}, std::chrono::steady_clock::now() + 50ms,
                 [](ResponseWriter& w, Request& r) { w.Write(r.Context().Done() ? "gone" : "timed out"); });
    });
    // The same with a deadline an hour away.
    mux_.Handle("GET /later", [](ResponseWriter& w, Request& r) {
      Request::Suspension s = r.Suspend();
      ASSERT_TRUE(s);
      s.ResumeOn(w, {}, std::chrono::steady_clock::now() + 1h,
                 [](ResponseWriter& w, Request& r) { w.Write(r.Context().Done() ? "gone" : "later"); });
    });
    // Suspends twice: the first continuation waits again.
    mux_.Handle("GET /twice", [this](ResponseWriter& w, Request& r) {
      Request::Suspension s = r.Suspend();
      ASSERT_TRUE(s);
      s.ResumeOn(w, {}, std::chrono::steady_clock::now() + 1ms, [this](ResponseWriter& w, Request& r) {
        Request::Suspension again = r.Suspend();
        ASSERT_TRUE(again);
        again.ResumeOn(w, {wake_}, std::chrono::steady_clock::time_point::max(),
                       [](ResponseWriter& w, Request&) { w.Write("second"); });
      });
    });
    // A streamed answer from a continuation.
    mux_.Handle("GET /stream", [this](ResponseWriter& w, Request& r) {
      Request::Suspension s = r.Suspend();
      ASSERT_TRUE(s);
      s.ResumeOn(w, {wake_}, std::chrono::steady_clock::time_point::max(), [](ResponseWriter& w, Request&) {
        w.Write("part one,");
        w.Flush();
        w.Write("part two");
      });
    });
    mux_.Handle("GET /hello", [](ResponseWriter& w, Request&) { w.Write("hello"); });
  }

  void TearDown() override {
    if (server_) (void)server_->Shutdown(5s);
  }

  void StartServer(ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    options.io_threads = 2;
    server_ = std::make_unique<Server>(options, mux_.AsHandler());
    server_->Start();
  }

  Mux mux_;
  std::shared_ptr<base::Signal> wake_ = base::Signal::Make();
  std::atomic<int> resumed_{0};
  std::atomic<int> gone_{0};
  std::unique_ptr<Server> server_;
};

// Far more requests wait than the pool has threads; one signal answers
// every one of them, and the waiting held no thread.
TEST_F(SuspendTest, MoreSuspendedRequestsThanWorkerThreadsAreAllAnsweredOnAWake) {
  ServerOptions options;
  options.max_handler_threads = 2;
  StartServer(options);
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<TestConn>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<TestConn>(server_->Port()));
    ASSERT_TRUE(conns.back()->Send(Get("/wait")));
  }
  ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == static_cast<std::size_t>(kClients); }));
  EXPECT_EQ(server_->ParkedRequests(), static_cast<std::size_t>(kClients));
  EXPECT_LE(server_->WorkerThreads(), 2u);
  // The two threads are free for other requests meanwhile.
  auto hello = RoundTrip(server_->Port(), Get("/hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->body, "hello");

  wake_->Close();
  for (auto& c : conns) {
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "woken");
    EXPECT_EQ(reply->header.Get("X-Before").value_or(""), "kept");
  }
  EXPECT_EQ(resumed_.load(), kClients);
  EXPECT_EQ(server_->SuspendedRequests(), 0u);
  EXPECT_LE(server_->WorkerThreads(), 2u);
}

TEST_F(SuspendTest, TheDeadlineResumesAndTheConnectionServesTheNextRequest) {
  StartServer();
  TestConn c(server_->Port());
  ASSERT_TRUE(c.Send(Get("/timeout")));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "timed out");
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto next = c.ReadReply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "hello");
}

// One loop times every request it holds suspended: a deadline that comes
// earlier than the one it waits for now is met, and requests that left
// long before their deadline do not hold the others back.
TEST_F(SuspendTest, OneLoopMeetsEachDeadlineWhateverTheOrderTheyCameIn) {
  ServerOptions options;
  options.io_threads = 1;
  StartServer(options);
  TestConn later(server_->Port());
  ASSERT_TRUE(later.Send(Get("/later")));
  ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == 1; }));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Clients that leave while waiting for an hour.
    for (int i = 0; i < 20; ++i) {
      TestConn gone(server_->Port());
      ASSERT_TRUE(gone.Send(Get("/later")));
      ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == 2; }));
    }
    ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == 1; }));
    auto soon = RoundTrip(server_->Port(), Get("/timeout"));
    ASSERT_TRUE(soon.has_value());
    EXPECT_EQ(soon->body, "timed out");
  }
  EXPECT_EQ(server_->SuspendedRequests(), 1u) << "the hour-long wait goes on";
}

TEST_F(SuspendTest, AContinuationMaySuspendAgainAndMayStream) {
  StartServer();
  TestConn twice(server_->Port());
  TestConn stream(server_->Port());
  ASSERT_TRUE(twice.Send(Get("/twice")));
  ASSERT_TRUE(stream.Send(Get("/stream")));
  ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == 2; }));
  wake_->Close();
  auto a = twice.ReadReply();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "second");
  auto b = stream.ReadReply();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->body, "part one,part two");
}

TEST_F(SuspendTest, AClientThatGoesAwayFreesItsRecordAtOnce) {
  StartServer();
  {
    TestConn c(server_->Port());
    ASSERT_TRUE(c.Send(Get("/wait")));
    ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == 1; }));
  }
  ASSERT_TRUE(Eventually([&] { return gone_.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0 && server_->RequestsInFlight() == 0; }));
  EXPECT_EQ(server_->SuspendedRequests(), 0u);
  EXPECT_EQ(resumed_.load(), 0);
}

TEST_F(SuspendTest, PastTheBoundASuspensionIsRefused) {
  ServerOptions options;
  options.max_suspended_requests = 2;
  StartServer(options);
  EXPECT_EQ(server_->MaxSuspendedRequests(), 2u);
  std::vector<std::unique_ptr<TestConn>> conns;
  for (int i = 0; i < 2; ++i) {
    conns.push_back(std::make_unique<TestConn>(server_->Port()));
    ASSERT_TRUE(conns.back()->Send(Get("/wait")));
  }
  ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == 2; }));
  auto third = RoundTrip(server_->Port(), Get("/wait"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 503);
  EXPECT_EQ(third->body, "full");
  wake_->Close();
  for (auto& c : conns) {
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "woken");
  }
}

TEST_F(SuspendTest, TheDefaultBoundFollowsTheConnectionsServed) {
  ServerOptions options;
  options.max_connections = 300;
  StartServer(options);
  EXPECT_EQ(server_->MaxSuspendedRequests(), 300u);
  (void)server_->Shutdown(5s);
  server_.reset();
  options.suspended_memory_bytes = 10 * kSuspendedRequestBytes;
  StartServer(options);
  EXPECT_EQ(server_->MaxSuspendedRequests(), 10u);
}

// A shutdown whose budget runs out closes the waiting connection: the
// continuation sees its context ended and writes nothing, and the server
// is destroyed without waiting for a signal that never fires.
TEST_F(SuspendTest, ShutdownEndsWaitingRequestsWithinItsBudget) {
  StartServer();
  TestConn c(server_->Port());
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_TRUE(Eventually([&] { return server_->SuspendedRequests() == 1; }));
  EXPECT_FALSE(server_->Shutdown(50ms));
  EXPECT_TRUE(c.WaitClosed());
  server_.reset();
  EXPECT_EQ(gone_.load(), 1);
  EXPECT_EQ(resumed_.load(), 0);
}

// Without a server the wait happens in place and the continuation runs
// before ResumeOn returns.
TEST(SuspendWithoutServer, WaitsInPlace) {
  struct Writer final : ResponseWriter {
    HeaderMap h;
    std::string body;
    HeaderMap& Header() override { return h; }
    void WriteHeader(int) override {}
    void Write(std::string_view d) override { body.append(d); }
    void Flush() override {}
    void Abort() override {}
  } w;
  Request r;
  auto wake = base::Signal::Make();
  std::thread closer([wake] { wake->Close(); });
  Request::Suspension s = r.Suspend();
  ASSERT_TRUE(s);
  s.ResumeOn(w, {wake}, std::chrono::steady_clock::time_point::max(),
             [&wake](ResponseWriter& w, Request&) { w.Write(wake->IsClosed() ? "woken" : "early"); });
  closer.join();
  EXPECT_EQ(w.body, "woken");
  EXPECT_FALSE(r.Suspended());
}

}  // namespace suspend_test
}  // namespace vn::http
