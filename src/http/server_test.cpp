/*
 * Drives vn::http::Server end to end over real loopback sockets: each test starts a server on a
 * free port through the ServerTest fixture, sends raw HTTP/1.x bytes through TestConn, and checks
 * the replies, the on_refused reasons and the server's counters. The fixture's Mux serves a few
 * handlers: echo, sleep, park on a gate, long poll, throw and close. The shared Gate holds
 * handlers on worker threads until the test opens it, so thread, queue, park and shutdown bounds
 * can be seen while requests are in flight. Eventually polls counters that the server changes on
 * its own threads, instead of sleeping a fixed time.
 */
#include "http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "http/mux.h"
#include "http/test_client.h"

namespace vn::http {
namespace server_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RoundTrip;
using testing::TestConn;
using testing::TestReply;

// Checks pred about once a millisecond and returns true as soon as it holds, or false once limit
// has passed without it holding. Tests use it to wait for I/O or worker threads to update a
// counter, such as OpenConnections after a client closes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Builds a bodiless HTTP/1.1 GET with a Host line; `extra` holds further header lines, each ending
// in CRLF, and goes before the blank line that ends the header. Get("/hello") gives "GET /hello
// HTTP/1.1\r\nHost: test\r\n\r\n".
std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

// Content-Length comes from body.size(), so Post("/echo", "abc") declares 3 and the three bytes
// follow the blank line directly; tests that need a length which disagrees with the bytes sent
// write the request out by hand.
std::string Post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: test\r\nContent-Length: {}\r\n{}\r\n{}", path, body.size(), extra,
                     body);
}

// A gate a handler parks on until the test opens it (or the request's
// context ends), recording what happened.
struct Gate {
  // Shared by every handler that waits on the gate; tests call open->Close() to release all of
  // them at once, and the fixture's destructor does the same.
  std::shared_ptr<base::Signal> open = base::Signal::Make();
  // Counts handlers that reached the gate, so a test knows a handler is running on a worker before
  // it goes on.
  std::atomic<int> entered{0};
  // Counts only waits ended by the request's context (client gone or forced shutdown), not by the
  // gate opening; tests expect 0 when nothing in flight may be cancelled.
  std::atomic<int> cancelled{0};

  // Waits on the gate or the request's context, at most 20 s; any result other than kCancelled
  // adds only to entered.
  void Park(const Request& r) {
    ++entered;
    if (base::WaitFor(r.Context(), *open, std::chrono::steady_clock::now() + 20s) == base::WaitResult::kCancelled) {
      ++cancelled;
    }
  }
};

// Each test calls StartServer once, possibly with its own options, after the routes below are in
// place; server_ is declared last, so it is destroyed before the gate and mux it uses.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    // A fixed five-byte reply, used wherever a test only needs to see that a request was served.
    mux_.Handle("GET /hello", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("hello");
    });
    // No method in the pattern, so any method reaches it; it mirrors what the parser handed over
    // into X- headers and echoes the body, and echo_calls_ lets a test prove the handler never
    // ran.
    mux_.Handle("/echo", [this](ResponseWriter& w, Request& r) {
      ++echo_calls_;
      w.Header().Set("X-Method", r.Method());
      w.Header().Set("X-Path", r.Path());
      w.Header().Set("X-Query-A", r.Query("a").value_or("-"));
      w.Header().Set("X-Agent", std::string(r.Header().Get("user-agent").value_or("-")));
      w.Header().Set("X-Remote-IP", r.RemoteIP());
      w.Header().Set("X-Remote", r.RemoteAddr());
      w.Header().Set("X-Host", r.Host());
      w.Header().Set("X-Pattern", r.Pattern());
      w.Header().Set("X-Body-Size", std::to_string(r.Body().size()));
      w.Write(r.Body());
    });
    // Sleeps for the number of milliseconds in the path and writes that number back, so a test can
    // make one request slower than its neighbours and tell the replies apart.
    mux_.Handle("GET /sleep/{ms}", [](ResponseWriter& w, Request& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(r.PathValue("ms")))));
      w.Write(r.PathValue("ms"));
    });
    // Holds its worker on the gate without calling Request::Park, so it keeps counting against
    // max_handler_threads.
    mux_.Handle("GET /park", [this](ResponseWriter& w, Request& r) {
      gate_.Park(r);
      w.Write("parked");
    });
    // Asks to park first: past max_parked_requests the park is refused and the handler answers 429
    // at once; otherwise it waits on the gate as a parked request that no longer counts against
    // max_handler_threads.
    mux_.Handle("GET /longpoll", [this](ResponseWriter& w, Request& r) {
      auto parked = r.Park();
      if (!parked) {
        ++park_refusals_;
        w.WriteHeader(429);
        w.Write("no park");
        return;
      }
      gate_.Park(r);
      w.Write("polled");
    });
    // An exception escaping a handler: the front logs it and drops the connection without a reply.
    mux_.Handle("GET /throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    // A handler that sets Connection: close itself; the front then closes the connection after
    // this reply.
    mux_.Handle("GET /close", [](ResponseWriter& w, Request&) {
      w.Header().Set("Connection", "close");
      w.Write("bye");
    });
  }

  // Opens the gate before server_ is destroyed, so the Server destructor, which waits for running
  // handlers, is not left waiting on handlers parked by a failed test.
  ~ServerTest() override {
    gate_.open->Close();
  }

  // Whatever the test sets, the server listens on loopback port 0 so the kernel picks a free port;
  // io_threads defaults to 2 here. Start throws on a listen error, which fails the test.
  void StartServer(ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    if (options.io_threads == 0) options.io_threads = 2;
    server_ = std::make_unique<Server>(options, mux_.AsHandler());
    server_->Start();
  }

  // Valid only after StartServer; port 0 means the real port is known only once the listener is
  // bound.
  std::uint16_t Port() const { return server_->Port(); }

  Mux mux_;
  Gate gate_;
  std::atomic<int> echo_calls_{0};
  std::atomic<int> park_refusals_{0};
  std::unique_ptr<Server> server_;
};

// Two values of "a" in the query: Query returns the first. An empty echoed body still carries
// Content-Length 0, and a keep-alive HTTP/1.1 reply carries no Connection header.
TEST_F(ServerTest, ServesARequest) {
  StartServer();
  TestConn c(Port());
  ASSERT_TRUE(c.Send("GET /echo?a=1&a=2 HTTP/1.1\r\nHost: example.test\r\nUser-Agent: t/1\r\n\r\n"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->version, "HTTP/1.1");
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header.Get("X-Method"), "GET");
  EXPECT_EQ(reply->header.Get("X-Path"), "/echo");
  EXPECT_EQ(reply->header.Get("X-Query-A"), "1");
  EXPECT_EQ(reply->header.Get("X-Agent"), "t/1");
  EXPECT_EQ(reply->header.Get("X-Remote-IP"), "127.0.0.1");
  EXPECT_THAT(std::string(*reply->header.Get("X-Remote")), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(reply->header.Get("X-Host"), "example.test");
  EXPECT_EQ(reply->header.Get("X-Pattern"), "/echo");
  EXPECT_EQ(reply->header.Get("Content-Length"), "0");
  EXPECT_TRUE(reply->header.Has("Date"));
  EXPECT_FALSE(reply->header.Has("Connection"));

  auto hello = RoundTrip(Port(), Get("/hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->body, "hello");
  EXPECT_EQ(hello->header.Get("Content-Length"), "5");
  EXPECT_EQ(hello->header.Get("Content-Type"), "text/plain");

  // LocalAddress gives the bound address as "ip:port", with the port the kernel picked.
  EXPECT_EQ(server_->LocalAddress(), fmt::format("127.0.0.1:{}", Port()));
}

// The router's own 404 and 405 replies pass through the front as written; a GET route also allows
// HEAD, as the Allow header shows.
TEST_F(ServerTest, RouterRepliesTravel) {
  StartServer();
  auto missing = RoundTrip(Port(), Get("/nope"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(missing->header.Get("Content-Type"), "application/json");
  auto wrong = RoundTrip(Port(), Post("/hello", ""));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->header.Get("Allow"), "GET, HEAD");
}

// Five POSTs on one TestConn: the client port in X-Remote stays the same, which shows that every
// reply came over the same connection.
TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  StartServer();
  TestConn c(Port());
  std::string remote;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.Send(Post("/echo", fmt::format("body-{}", i))));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, fmt::format("body-{}", i));
    std::string this_remote(*reply->header.Get("X-Remote"));
    if (i == 0) remote = this_remote;
    EXPECT_EQ(this_remote, remote) << "same client port: same connection";
  }
  // Only this connection is open; the server keeps no second one for it.
  EXPECT_EQ(server_->OpenConnections(), 1u);
}

TEST_F(ServerTest, PipelinedRepliesComeInOrder) {
  StartServer();
  TestConn c(Port());
  // The first request takes longest; replies must still keep request order.
  ASSERT_TRUE(c.Send(Get("/sleep/150") + Post("/echo", "second") + Get("/sleep/1") + Get("/hello")));
  // Having sent everything, the client stops sending; that must not cut
  // the requests still waiting their turn.
  c.ShutdownWrite();
  // Read in sending order; the 150 ms sleep must come back first even though the later requests
  // finish sooner.
  auto r1 = c.ReadReply();
  auto r2 = c.ReadReply();
  auto r3 = c.ReadReply();
  auto r4 = c.ReadReply();
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_EQ(r1->body, "150");
  EXPECT_EQ(r2->body, "second");
  EXPECT_EQ(r3->body, "1");
  EXPECT_EQ(r4->body, "hello");
}

TEST_F(ServerTest, HeadHasNoBody) {
  StartServer();
  TestConn c(Port());
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The flag tells the reader not to wait for the five bytes that Content-Length announces, since
  // a HEAD reply carries none.
  auto head = c.ReadReply(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Length"), "5");
  // Had a body been sent, this reply would be misread.
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto next = c.ReadReply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "hello");
}

// HTTP/1.0 closes after the reply unless the client asks for keep-alive; then the reply says
// keep-alive too and the connection serves a second request.
TEST_F(ServerTest, Http10) {
  StartServer();
  {
    TestConn c(Port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->version, "HTTP/1.0");
    EXPECT_EQ(reply->body, "hello");
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  TestConn c(Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.Get("Connection"), "keep-alive");
  }
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  StartServer();
  // Each case is a request the front must refuse with 400 and Connection: close before any handler
  // runs: bad syntax, a bad percent escape, HTTP/1.1 without Host, a relative target, a bad chunk
  // size, and framings or Host lines that could be read two ways.
  const char* cases[] = {
      "NOT HTTP\r\n\r\n",
      "GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      // Requests that two readers could frame or route two ways.
      "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
      "GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\nab",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nab",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nTransfer-Encoding: identity\r\n\r\nab",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n2\r\nab\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  // A fresh connection per case, since each 400 closes its connection.
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    TestConn c(Port());
    ASSERT_TRUE(c.Send(raw));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // None of the cases reached the echo handler, not even those that name /echo.
  EXPECT_EQ(echo_calls_.load(), 0);
}

TEST_F(ServerTest, OversizedHeaderGets431) {
  ServerOptions options;
  // An 8000-byte header value is past this 4096-byte limit; a 3000-byte one, with the request line
  // and Host, stays under it.
  options.max_header_bytes = 4096;
  StartServer(options);
  TestConn c(Port());
  ASSERT_TRUE(c.Send(Get("/hello", "X-Big: " + std::string(8000, 'x') + "\r\n")));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 431);
  EXPECT_EQ(reply->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  // Just under the limit is fine.
  auto ok = RoundTrip(Port(), Get("/hello", "X-Big: " + std::string(3000, 'x') + "\r\n"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, BodyPastTheLimitIsCutAndTheConnectionCloses) {
  ServerOptions options;
  std::atomic<int> resolver_calls{0};
  // 1000 bytes for a request with ?big, else 100; it is called once per request, on an I/O thread.
  options.body_limit = [&](const Request& r) -> std::size_t {
    ++resolver_calls;
    return r.Query("big") ? 1000 : 100;
  };
  StartServer(options);

  // handler_sees is the X-Body-Size the echo handler reports: the whole body when within the
  // limit, else limit+1 (101 for a limit of 100, 1001 for 1000); stays_open says whether the
  // connection survives the reply.
  struct Case {
    std::string name;
    std::string request;
    std::size_t handler_sees;
    bool stays_open;
  };
  // Two 0x32 = 50-byte chunks and the final zero chunk: 100 bytes decoded, exactly the limit.
  std::string chunked_small = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "32\r\n" + std::string(50, 'c') + "\r\n32\r\n" + std::string(50, 'c') + "\r\n0\r\n\r\n";
  // Two 0x64 = 100-byte chunks, 200 bytes past a limit of 100, and no final chunk: the front stops
  // at 101 bytes and never looks for the end.
  std::string chunked_big = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "64\r\n" + std::string(100, 'c') + "\r\n64\r\n" + std::string(100, 'c') + "\r\n";
  const Case cases[] = {
      {"at the limit", Post("/echo", std::string(100, 'a')), 100, true},
      {"one past", Post("/echo", std::string(101, 'a')), 101, false},
      {"far past", Post("/echo", std::string(300'000, 'a')), 101, false},
      {"raised limit", Post("/echo?big=1", std::string(900, 'a')), 900, true},
      {"past raised limit", Post("/echo?big=1", std::string(5000, 'a')), 1001, false},
      {"chunked at the limit", chunked_small, 100, true},
      {"chunked past", chunked_big, 101, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConn conn(Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header.Get("X-Body-Size"), std::to_string(c.handler_sees));
    // A connection that kept its framing serves a follow-up GET; one whose body was cut says close
    // and is closed.
    if (c.stays_open) {
      EXPECT_FALSE(reply->header.Has("Connection"));
      ASSERT_TRUE(conn.Send(Get("/hello")));
      auto next = conn.ReadReply();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "hello");
    } else {
      EXPECT_EQ(reply->header.Get("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  // Once per request, the follow-up GETs included.
  int requests = 0;
  // With four cases open and three cut, that is 4×2 + 3 = 11 calls of the resolver.
  for (const auto& c : cases) requests += c.stays_open ? 2 : 1;
  EXPECT_EQ(resolver_calls.load(), requests);
}

TEST_F(ServerTest, DefaultBodyLimit) {
  StartServer();
  TestConn conn(Port());
  // kDefaultBodyLimit is 262,144, so 267,144 bytes are sent and the handler sees 262,145: the
  // limit plus one.
  ASSERT_TRUE(conn.Send(Post("/echo", std::string(kDefaultBodyLimit + 5000, 'z'))));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.Get("X-Body-Size"), std::to_string(kDefaultBodyLimit + 1));
}

TEST_F(ServerTest, SlowBodyGets503AndTheHandlerIsNotCalled) {
  ServerOptions options;
  options.body_read_budget = 200ms;
  StartServer(options);
  TestConn c(Port());
  // Content-Length 10 but only 3 bytes sent: after the 200 ms body budget the front answers 503
  // without calling the handler.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "{\"error\":\"request body arrived too slowly\"}\n");
  EXPECT_EQ(reply->header.Get("Retry-After"), "5");
  EXPECT_EQ(reply->header.Get("Connection"), "close");
  EXPECT_EQ(reply->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply->header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(echo_calls_.load(), 0);
}

TEST_F(ServerTest, ARequestWithoutBodyIsNotDelayed) {
  // A budget far beyond the test's patience: a GET must not wait on it.
  ServerOptions options;
  options.body_read_budget = 600s;
  StartServer(options);
  // A client timeout of 5 s, far below the 600 s budget, so a reply that waited on the budget
  // would fail the test.
  TestConn c(Port(), 5s);
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "hello");
  // A declared length of zero is also a request without a body, and is not delayed either.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, ExpectContinue) {
  StartServer();
  TestConn c(Port());
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 Continue is read as a reply of its own, before the client sends the body it
  // announced.
  auto interim = c.ReadReply();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "data");
}

// A body the resolver leaves unread: the handler runs on the header alone,
// whatever the body does after it, and nothing of the body is held.
TEST_F(ServerTest, AnUnreadBodyIsNeitherWaitedForNorHeld) {
  ServerOptions options;
  // Only requests with ?unread are handed over on their header alone; the rest get the default
  // limit.
  options.body_limit = [](const Request& r) { return r.Query("unread") ? kBodyNotRead : kDefaultBodyLimit; };
  // Far beyond the test's patience: a handler that waited on the body would
  // not answer within the client's timeout.
  options.body_read_budget = 600s;
  // With no rate watch and a 600 s budget, nothing but the early hand-over can bring a reply
  // within the client's timeout.
  options.min_read_rate = 0;
  StartServer(options);

  // The request line and header lines every case shares; each case appends its framing and the
  // blank line.
  const std::string big = "POST /echo?unread=1 HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string some_body;  // sent with the header; the rest never comes
    bool hang_up;           // the client then stops sending altogether
  };
  // 52428800 is 50 × 1 MiB; the first case sends 64 KiB of it, the chunked cases one 0x4000 =
  // 16,384-byte chunk in full or 100 bytes of it.
  const Case cases[] = {
      {"declared length, most of it never sent", big + "Content-Length: 52428800\r\n\r\n", std::string(64 << 10, 'b'),
       false},
      {"declared length, client stops mid-body", big + "Content-Length: 52428800\r\n\r\n", std::string(1000, 'b'),
       true},
      {"chunked, last chunk never sent", big + "Transfer-Encoding: chunked\r\n\r\n",
       "4000\r\n" + std::string(0x4000, 'c') + "\r\n", false},
      {"chunked, client stops mid-chunk", big + "Transfer-Encoding: chunked\r\n\r\n",
       "4000\r\n" + std::string(100, 'c'), true},
      {"nothing of the body yet", big + "Content-Length: 10\r\n\r\n", "", false},
      {"no 100 Continue for a body never read", big + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConn conn(Port(), 10s);
    ASSERT_TRUE(conn.Send(c.head + c.some_body));
    // Half-closing the socket must not take away the reply still owed.
    if (c.hang_up) conn.ShutdownWrite();
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header.Get("X-Body-Size"), "0");
    // The end of the body, where a next request would begin, is never
    // looked for.
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  // None of the unread bodies was charged to max_unrouted_bytes.
  EXPECT_EQ(server_->UnroutedBytes(), 0u);

  // A body sent whole as fast as the socket takes it: the server reads
  // none of it for the request and closes long before 50 MB went through.
  TestConn conn(Port(), 10s);
  ASSERT_TRUE(conn.Send(big + "Content-Length: 52428800\r\n\r\n"));
  // Sends 50 × 1 MiB on another thread; the server closes after its reply, so a Send fails before
  // all is written and the future yields false. get() joins the thread before conn goes out of
  // scope.
  std::future<bool> sent_all = std::async(std::launch::async, [&conn] {
    const std::string mib(1 << 20, 'v');
    for (int i = 0; i < 50; ++i) {
      if (!conn.Send(mib)) return false;
    }
    return true;
  });
  EXPECT_FALSE(sent_all.get());

  // Requests the resolver gives a limit are read as before, on the same
  // path.
  auto read = RoundTrip(Port(), Post("/echo", "whole"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body, "whole");
}

// Three ways a connection closes with no reply: a header cut off and left past the 200 ms header
// timeout, a connection that sends nothing (its timeout counts from the accept), and a keep-alive
// connection left idle after its reply.
TEST_F(ServerTest, HeaderTimeoutAndIdleTimeoutClose) {
  ServerOptions options;
  options.read_header_timeout = 200ms;
  options.idle_timeout = 200ms;
  StartServer(options);
  TestConn partial(Port());
  ASSERT_TRUE(partial.Send("GET /hello HTTP/1.1\r\nHo"));
  EXPECT_TRUE(partial.WaitClosed());

  TestConn silent(Port());
  EXPECT_TRUE(silent.WaitClosed());

  TestConn idle(Port());
  ASSERT_TRUE(idle.Send(Get("/hello")));
  ASSERT_TRUE(idle.ReadReply().has_value());
  EXPECT_TRUE(idle.WaitClosed());
  // Every one of those connections has closed on the server too, not just on the client's side.
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

// The header timeout is 100 ms: the 300 ms handler and the 400 ms pause would both exceed it if it
// covered those phases.
TEST_F(ServerTest, TimeoutsCoverOnlyTheirOwnPhase) {
  ServerOptions options;
  options.read_header_timeout = 100ms;
  options.idle_timeout = 60s;
  options.body_read_budget = 60s;
  StartServer(options);
  TestConn c(Port());
  // A handler slower than the header timeout is not cut: there is no read
  // timeout once the request is complete.
  ASSERT_TRUE(c.Send(Get("/sleep/300")));
  auto slow = c.ReadReply();
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->body, "300");
  // Between requests the idle timeout applies, not the header timeout.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto next = c.ReadReply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "hello");
}

// Closing the client while the handler waits on the gate cancels the request's context, so the
// wait ends with kCancelled and the connection count returns to 0.
TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  StartServer();
  TestConn c(Port());
  ASSERT_TRUE(c.Send(Get("/park")));
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == 1; }));
  c.Close();
  EXPECT_TRUE(Eventually([&] { return gate_.cancelled.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(ServerTest, ManyParkedRequestsRunAtOnce) {
  StartServer();
  // 200 gate handlers stay within the default max_handler_threads of 512, so all run at once.
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<TestConn>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<TestConn>(Port()));
    ASSERT_TRUE(conns.back()->Send(Get("/park")));
  }
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == kClients; }));
  // Each of them counts as in flight while it waits on the gate.
  EXPECT_EQ(server_->RequestsInFlight(), static_cast<std::size_t>(kClients));
  // The I/O threads are free meanwhile.
  auto hello = RoundTrip(Port(), Get("/hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->body, "hello");
  // Releasing the gate lets every handler reply; none of them was cancelled along the way.
  gate_.open->Close();
  for (auto& c : conns) {
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "parked");
  }
  EXPECT_EQ(gate_.cancelled.load(), 0);
}

TEST_F(ServerTest, HandlerAskingToCloseClosesTheConnection) {
  StartServer();
  TestConn c(Port());
  ASSERT_TRUE(c.Send(Get("/close")));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "bye");
  EXPECT_EQ(reply->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, AThrowingHandlerIsLoggedAndItsConnectionClosed) {
  // Collects log lines written while it lives, so the test can look for the line the front logs
  // for the throw.
  vn::testing::LogCapture logs;
  StartServer();
  TestConn c(Port());
  ASSERT_TRUE(c.Send(Get("/throw")));
  // No reply arrives: the connection is dropped rather than answered.
  EXPECT_FALSE(c.ReadReply().has_value());
  EXPECT_TRUE(Eventually([&] {
    // The logged line names the peer address and the exception's message.
    for (const auto& line : logs.Lines()) {
      if (line.find("http: panic serving 127.0.0.1:") != std::string::npos &&
          line.find(": boom") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  // The server goes on.
  auto hello = RoundTrip(Port(), Get("/hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, 200);
}

TEST_F(ServerTest, ListenErrors) {
  StartServer();
  ServerOptions options;
  // Same address as the running server, so binding fails with EADDRINUSE, wrapped in an OSError
  // whose message starts "listen tcp".
  options.address = fmt::format("127.0.0.1:{}", Port());
  Server second(options, mux_.AsHandler());
  try {
    second.Start();
    ADD_FAILURE() << "listening twice on one port succeeded";
  } catch (const base::Error& e) {
    const auto* os = e.As<base::OSError>();
    ASSERT_NE(os, nullptr) << e.what();
    EXPECT_EQ(os->Code(), EADDRINUSE);
    EXPECT_THAT(e.what(), HasSubstr(fmt::format("listen tcp 127.0.0.1:{}", Port())));
  }

  // Empty, a port alone, no port, a named port, unbracketed IPv6, a port past 65535, an unclosed
  // bracket: each throws ErrInvalidAddress from Start.
  for (const char* bad : {"", "8080", "127.0.0.1", "127.0.0.1:http", "::1:80", "127.0.0.1:70000", "[::1:80"}) {
    SCOPED_TRACE(bad);
    ServerOptions o;
    o.address = bad;
    Server s(o, mux_.AsHandler());
    EXPECT_THROW_IS(s.Start(), ErrInvalidAddress);
  }
  EXPECT_STREQ(ErrInvalidAddress.what(), "http: invalid listen address");
}

TEST(ServerIPv6Test, ListensOnLoopbackV6) {
  Mux mux;
  mux.Handle("GET /", [](ResponseWriter& w, Request& r) { w.Write(r.RemoteIP()); });
  ServerOptions options;
  options.address = "[::1]:0";
  options.io_threads = 1;
  // A Server outside the fixture, with one I/O thread; it is destroyed at the end of the test.
  Server server(options, mux.AsHandler());
  try {
    // Hosts without an IPv6 loopback cannot bind ::1, so the test is skipped there instead of
    // failing.
    server.Start();
  } catch (const base::Error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(server.LocalAddress(), fmt::format("[::1]:{}", server.Port()));
  // With no connections open, Shutdown returns true well within its budget.
  EXPECT_TRUE(server.Shutdown(5s));
}

// --- Bounds ---

void ExpectBusy(const std::optional<TestReply>& reply, std::string_view message) {
  // Checks the shape every load refusal in the front shares: 503, the JSON body
  // {"error":"<message>"} with a trailing newline, Retry-After 5, the JSON content type and
  // nosniff.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  // In fmt's format string the doubled braces stand for literal braces.
  EXPECT_EQ(reply->body, fmt::format("{{\"error\":\"{}\"}}\n", message));
  EXPECT_EQ(reply->header.Get("Retry-After"), "5");
  EXPECT_EQ(reply->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply->header.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServerTest, PastTheThreadCeilingRequestsQueueThenGet503) {
  ServerOptions options;
  // Two handler threads and a queue of one: two gate handlers fill the threads, the third waits in
  // the queue and a fourth is refused.
  options.max_handler_threads = 2;
  options.max_queued_requests = 1;
  StartServer(options);
  std::vector<std::unique_ptr<TestConn>> parked;
  for (int i = 0; i < 3; ++i) {
    parked.push_back(std::make_unique<TestConn>(Port()));
    ASSERT_TRUE(parked.back()->Send(Get("/park")));
    // The first two are awaited one by one; the third is not, since it sits in the queue and never
    // reaches the gate.
    if (i < 2) {
      ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == i + 1; }));
    }
  }
  // Two run, the third waits in the queue.
  ASSERT_TRUE(Eventually([&] { return server_->RequestsInFlight() == 3; }));
  EXPECT_EQ(gate_.entered.load(), 2);
  EXPECT_EQ(server_->WorkerThreads(), 2u);

  // The queue is full: refused without running the handler, and the
  // connection stays usable.
  TestConn refused(Port());
  // A POST to /echo, so echo_calls_ shows the refused request never reached its handler.
  ASSERT_TRUE(refused.Send(Post("/echo", "x")));
  ExpectBusy(refused.ReadReply(), "server is busy");
  EXPECT_EQ(echo_calls_.load(), 0);
  // The refusal started no worker past the ceiling of two.
  EXPECT_EQ(server_->WorkerThreads(), 2u) << "no thread past the ceiling";

  // Opening the gate frees the two threads, so the queued request runs and reaches the gate, which
  // is already open.
  gate_.open->Close();
  for (auto& c : parked) {
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "parked");
  }
  EXPECT_EQ(gate_.entered.load(), 3) << "the queued request ran";
  // Wait until all three are done before the refused connection is used again, so the retry does
  // not meet a full queue.
  ASSERT_TRUE(Eventually([&] { return server_->RequestsInFlight() == 0; }));
  ASSERT_TRUE(refused.Send(Post("/echo", "again")));
  auto later = refused.ReadReply();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(later->body, "again");
}

TEST_F(ServerTest, ParkedRequestsDoNotCountAgainstTheThreadCeiling) {
  ServerOptions options;
  // One handler thread, no queue and two park slots: each long poll parks and gives back its
  // thread slot.
  options.max_handler_threads = 1;
  options.max_queued_requests = 0;
  options.max_parked_requests = 2;
  StartServer(options);
  std::vector<std::unique_ptr<TestConn>> polls;
  for (int i = 0; i < 2; ++i) {
    polls.push_back(std::make_unique<TestConn>(Port()));
    ASSERT_TRUE(polls.back()->Send(Get("/longpoll")));
    ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == i + 1; }));
  }
  // Both long polls are parked and hold their workers.
  EXPECT_EQ(server_->ParkedRequests(), 2u);
  // Two parked long polls leave the one busy slot free for other requests.
  auto hello = RoundTrip(Port(), Get("/hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->body, "hello");
  // The reply can reach the client before its handler gives the slot back.
  ASSERT_TRUE(Eventually([&] { return server_->RequestsInFlight() == 2; }));
  // A third long poll runs but may not park: the handler answers at once.
  auto third = RoundTrip(Port(), Get("/longpoll"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 429);
  EXPECT_EQ(park_refusals_.load(), 1);
  // One thread per running handler plus one per parked request: at most 1 + 2 here.
  EXPECT_LE(server_->WorkerThreads(), 3u) << "max_handler_threads + max_parked_requests";

  gate_.open->Close();
  for (auto& c : polls) {
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "polled");
  }
  // The parked count falls back to zero once both handlers have returned.
  EXPECT_TRUE(Eventually([&] { return server_->ParkedRequests() == 0; }));
}

TEST_F(ServerTest, NoWorkerThreadMeans503AndNoHang) {
  ServerOptions options;
  std::atomic<int> attempts{0};
  // Stands in for pthread_create: every start fails with EAGAIN, so no worker ever exists and the
  // request must be answered without one.
  options.start_worker_for_test = [&](void* (*)(void*), void*) {
    ++attempts;
    return EAGAIN;
  };
  StartServer(options);
  TestConn c(Port());
  ASSERT_TRUE(c.Send(Post("/echo", "x")));
  ExpectBusy(c.ReadReply(), "server is busy");
  EXPECT_EQ(echo_calls_.load(), 0);
  EXPECT_GE(attempts.load(), 1);
  EXPECT_EQ(server_->RequestsInFlight(), 0u);
  // Nothing is left queued or running, so shutdown finishes within its budget.
  EXPECT_TRUE(server_->Shutdown(30s));
  server_.reset();  // the pool ends: nothing is stranded in its queue
}

TEST_F(ServerTest, PastTheConnectionCapConnectionsAreRefused) {
  ServerOptions options;
  // Two connections are served at once; the third and fourth below are refused.
  options.max_connections = 2;
  StartServer(options);
  auto a = std::make_unique<TestConn>(Port());
  TestConn b(Port());
  for (TestConn* c : {a.get(), &b}) {
    ASSERT_TRUE(c->Send(Get("/hello")));
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  // The third is answered at once, before it sends anything, and closed.
  TestConn over(Port());
  // Read without sending: the 503 comes right after the accept.
  auto refused = over.ReadReply();
  ExpectBusy(refused, "too many connections");
  EXPECT_EQ(refused->header.Get("Connection"), "close");
  EXPECT_TRUE(over.WaitClosed());

  // A refused client that sends its request anyway still reads the 503.
  TestConn eager(Port());
  ASSERT_TRUE(eager.Send(Get("/hello")));
  ExpectBusy(eager.ReadReply(), "too many connections");
  EXPECT_TRUE(eager.WaitClosed());

  // A slot that frees is taken by the next connection.
  a.reset();
  // Wait until the server has seen the close, else the next connection could still meet the cap.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  auto served = RoundTrip(Port(), Get("/hello"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  // The connections served meanwhile were not disturbed.
  ASSERT_TRUE(b.Send(Get("/hello")));
  auto again = b.ReadReply();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, RefusalsPastTheCapAreBoundedToo) {
  ServerOptions options;
  // One connection served; each of the 400 that follow is refused.
  options.max_connections = 1;
  StartServer(options);
  TestConn served(Port());
  ASSERT_TRUE(served.Send(Get("/hello")));
  ASSERT_TRUE(served.ReadReply().has_value());
  // Clients that never read nor close hold their refusal open for the
  // lingering close; past the bound on those, the server stops accepting
  // (the kernel holds the rest) and resumes as they close.
  constexpr int kClients = 400;
  std::vector<std::unique_ptr<TestConn>> flood;
  for (int i = 0; i < kClients; ++i) flood.push_back(std::make_unique<TestConn>(Port(), 20s));
  // The test holds the server to at most 256 refused connections open beside the served one, while
  // the rest wait in the listen queue.
  EXPECT_LE(server_->OpenConnections(), 1u + 256u);
  int refused = 0;
  // Reading each refusal lets its connection close, so the server resumes accepting and answers
  // the ones still waiting.
  for (auto& c : flood) {
    auto reply = c->ReadReply();
    if (reply && reply->status == 503) ++refused;
  }
  EXPECT_EQ(refused, kClients) << "every one is answered in the end";
  EXPECT_LE(server_->OpenConnections(), 1u + 256u);
  // The served connection was untouched by the flood.
  ASSERT_TRUE(served.Send(Get("/hello")));
  auto reply = served.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// --- Clients that hold memory before any credential is checked ---

// Counts the front's refusals by reason, from the I/O and worker threads.
struct RefusalCounts {
  // The hook runs on I/O and worker threads at once, so every access takes this lock.
  std::mutex mu;
  // std::less<> lets Of look a reason up by string_view without building a string.
  std::map<std::string, int, std::less<>> by_reason;

  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view reason) {
      std::lock_guard lock(mu);
      ++by_reason[std::string(reason)];
    };
  }
  int Of(std::string_view reason) {
    std::lock_guard lock(mu);
    auto it = by_reason.find(reason);
    return it == by_reason.end() ? 0 : it->second;
  }
};

// A header that never ends: the client stalls holding `pad` bytes of it.
std::string PartialHeader(std::size_t pad) {
  // No CRLF after the padding and no blank line, so the header never ends and the request stays in
  // the read budget.
  return "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(pad, 'p');
}

TEST_F(ServerTest, PastTheReadBudgetANewSlowRequestIsRefusedAndTheSlowestHolderDropped) {
  ServerOptions options;
  // A buffer may hold up to twice what it was sent: 100,000 bytes fit, and
  // 100,000 more with 200,000 more do not.
  options.max_unrouted_bytes = 256 * 1024;
  // With no rate watch and a 600 s header timeout, only the budget can refuse or drop these
  // clients.
  options.min_read_rate = 0;            // the budget alone
  options.read_header_timeout = 600s;   // nothing else ends these
  RefusalCounts refusals;
  options.on_refused = refusals.Hook();
  StartServer(options);

  // A request handed to its handler holds none of the budget.
  TestConn routed(Port());
  // A parked routed request holds none of the budget and is not shed with the slow ones.
  ASSERT_TRUE(routed.Send(Get("/park")));
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == 1; }));

  TestConn holder(Port(), 5s);
  ASSERT_TRUE(holder.Send(PartialHeader(100'000)));
  // The holder's 100,000 padding bytes are charged as they arrive.
  ASSERT_TRUE(Eventually([&] { return server_->UnroutedBytes() >= 100'000; }));

  // The next slow request would take more than is left.
  TestConn late(Port(), 5s);
  // 200,000 more, with the holder's, would pass the 262,144-byte budget: refused as "budget".
  ASSERT_TRUE(late.Send(PartialHeader(200'000)));
  auto refused = late.ReadReply();
  ExpectBusy(refused, "too many slow requests");
  EXPECT_EQ(refused->header.Get("Connection"), "close");
  EXPECT_TRUE(late.WaitClosed());
  EXPECT_EQ(refusals.Of("budget"), 1);

  // The slowest holder is dropped to make room, and the room is there.
  EXPECT_TRUE(holder.WaitClosed());
  EXPECT_EQ(refusals.Of("shed"), 1);
  ASSERT_TRUE(Eventually([&] { return server_->UnroutedBytes() == 0; }));
  TestConn next(Port(), 5s);
  // With the room back, a 100,000-byte header that is then completed is served.
  ASSERT_TRUE(next.Send(PartialHeader(100'000)));
  ASSERT_TRUE(next.Send("\r\n\r\n"));
  auto served = next.ReadReply();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);

  // A request that arrives whole needs no room; the routed one is answered.
  auto hello = RoundTrip(Port(), Get("/hello"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, 200);
  gate_.open->Close();
  auto parked = routed.ReadReply();
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->status, 200);
  EXPECT_EQ(parked->body, "parked");
}

TEST_F(ServerTest, ADeclaredBodyLengthHoldsOnlyWhatHasArrived) {
  // Ten bodies that declare 200,000 bytes and send 10 fit a budget far
  // smaller than what they declare.
  constexpr int kClients = 10;
  ServerOptions options;
  // 640 KiB is 655,360 bytes: far below the 2,000,000 the ten bodies declare, far above the 100
  // bytes they send.
  options.max_unrouted_bytes = 640 * 1024;
  options.min_read_rate = 0;
  options.body_read_budget = 600s;
  // Every body may take 200,000 bytes, exactly what each declares.
  options.body_limit = [](const Request&) -> std::size_t { return 200'000; };
  StartServer(options);
  std::vector<std::unique_ptr<TestConn>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<TestConn>(Port(), 5s));
    ASSERT_TRUE(conns.back()->Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n0123456789"));
  }
  // Each charges the budget once it waits for the rest.
  ASSERT_TRUE(Eventually([&] { return server_->UnroutedBytes() >= kClients * 10; }));
  ASSERT_TRUE(Eventually([&] { return server_->RequestsBegun() == kClients; }));
  for (auto& c : conns) {
    // The index of the connection, from its place in the vector.
    SCOPED_TRACE(&c - &conns[0]);
    // The remaining 199,990 bytes complete the 200,000 declared, which the handler sees whole.
    ASSERT_TRUE(c->Send(std::string(199'990, 'b')));
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header.Get("X-Body-Size"), "200000");
  }
  // A request handed to its handler gives its bytes back to the budget.
  EXPECT_EQ(server_->UnroutedBytes(), 0u);
}

TEST_F(ServerTest, ConnectionsPerClientAddressAreLimited) {
  struct Case {
    const char* name;
    bool limit_loopback;
    bool third_refused;
  };
  const Case cases[] = {
      {"loopback exempt", false, false},
      {"loopback counted", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.max_conns_per_client = 2;
    options.limit_loopback_clients = c.limit_loopback;
    RefusalCounts refusals;
    options.on_refused = refusals.Hook();
    StartServer(options);
    auto first = std::make_unique<TestConn>(Port());
    TestConn second(Port());
    for (TestConn* conn : {first.get(), &second}) {
      ASSERT_TRUE(conn->Send(Get("/hello")));
      auto reply = conn->ReadReply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
    }
    // Opened in both cases; only when loopback counts is it refused.
    TestConn third(Port());
    if (!c.third_refused) {
      auto reply = RoundTrip(Port(), Get("/hello"));
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(refusals.Of("client"), 0);
      // Destroy this server so the next case starts its own with other options.
      server_.reset();
      continue;
    }
    // Answered before it sends anything, and closed.
    auto refused = third.ReadReply();
    ExpectBusy(refused, "too many connections from this client");
    EXPECT_EQ(refused->header.Get("Connection"), "close");
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(refusals.Of("client"), 1);
    // Its connections still served; once one closes, a new one is taken.
    ASSERT_TRUE(second.Send(Get("/hello")));
    auto again = second.ReadReply();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 200);
    // Closing one of the client's two connections lets a new one in.
    first.reset();
    ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
    auto served = RoundTrip(Port(), Get("/hello"));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
    server_.reset();
  }
}

TEST_F(ServerTest, AClientBelowTheMinimumRateIsDropped) {
  ServerOptions options;
  // A rate no loopback trickle keeps up with, checked every 50ms; the
  // phase deadlines are out of reach, so only the rate can end these.
  options.min_read_rate = 1'000'000'000;
  options.read_rate_window = 50ms;
  options.read_header_timeout = 600s;
  options.body_read_budget = 600s;
  RefusalCounts refusals;
  options.on_refused = refusals.Hook();
  StartServer(options);

  {
    SCOPED_TRACE("header");
    TestConn c(Port(), 5s);
    // A stalled header falls below the rate and is closed without a reply.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHo"));
    EXPECT_TRUE(c.WaitClosed()) << "closed without a reply";
  }
  {
    SCOPED_TRACE("body");
    TestConn c(Port(), 5s);
    // A stalled body (10 of 100 bytes) is answered 503 instead.
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
    auto reply = c.ReadReply();
    ExpectBusy(reply, "request body arrived too slowly");
    EXPECT_EQ(reply->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // Both drops are reported as "slow", and neither reached the handler.
  EXPECT_EQ(refusals.Of("slow"), 2);
  EXPECT_EQ(echo_calls_.load(), 0);
  // A request that arrives whole is never measured.
  auto reply = RoundTrip(Port(), Post("/echo", "whole"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "whole");
}

// --- Shutdown ---

TEST_F(ServerTest, ShutdownIsNotHeldUpByAConnectionThatSentNothing) {
  ServerOptions options;
  // A 600 s header timeout, so only the shutdown can close this silent connection.
  options.read_header_timeout = 600s;  // only the shutdown can close it
  StartServer(options);
  TestConn silent(Port());
  // Wait until the server has accepted it, so shutdown finds it among its open connections.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  EXPECT_TRUE(server_->Shutdown(30s));
  EXPECT_TRUE(silent.WaitClosed());
  // No more connections are taken.
  TestConn late(Port(), 2s);
  // After shutdown a connect may fail outright, or succeed and be closed at once: either is
  // accepted.
  EXPECT_TRUE(!late.Connected() || late.WaitClosed());
}

TEST_F(ServerTest, ShutdownClosesIdleKeepAliveConnections) {
  StartServer();
  TestConn c(Port());
  ASSERT_TRUE(c.Send(Get("/hello")));
  ASSERT_TRUE(c.ReadReply().has_value());
  // An idle keep-alive connection holds no request, so shutdown closes it and returns true.
  EXPECT_TRUE(server_->Shutdown(30s));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(ServerTest, ShutdownLetsAnInFlightRequestFinish) {
  StartServer();
  TestConn busy(Port());
  ASSERT_TRUE(busy.Send(Get("/park")));
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == 1; }));
  // A client halfway through its header has begun a request: it is served.
  TestConn sending(Port());
  ASSERT_TRUE(sending.Send("GET /hello HTTP/1.1\r\n"));
  // Until the server has read those bytes the connection is one that has not
  // begun a request, which shutdown closes at once.
  ASSERT_TRUE(Eventually([&] { return server_->RequestsBegun() == 2; }));

  // Shutdown blocks until every connection closes, so it runs on another thread while the test
  // goes on driving clients.
  auto done = std::async(std::launch::async, [&] { return server_->Shutdown(30s); });
  // It is still waiting after 200 ms, held by the parked handler.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "shutdown waits for the handler";
  // Connections arriving now are refused or closed at once.
  TestConn late(Port(), 5s);
  EXPECT_TRUE(!late.Connected() || late.WaitClosed());

  // Completing the begun header gets a reply with Connection: close, since the server is shutting
  // down.
  ASSERT_TRUE(sending.Send("Host: t\r\n\r\n"));
  auto sent = sending.ReadReply();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->body, "hello");
  EXPECT_EQ(sent->header.Get("Connection"), "close");

  // Opening the gate lets the parked handler reply, after which the last connection closes and
  // Shutdown returns true.
  gate_.open->Close();
  EXPECT_TRUE(done.get());
  auto reply = busy.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "parked");
  EXPECT_EQ(reply->header.Get("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_EQ(gate_.cancelled.load(), 0) << "nothing in flight is cancelled";
}

TEST_F(ServerTest, ShutdownPastItsBudgetReturnsFalseAndCancels) {
  StartServer();
  TestConn busy(Port());
  ASSERT_TRUE(busy.Send(Get("/park")));
  ASSERT_TRUE(Eventually([&] { return gate_.entered.load() == 1; }));
  // The parked handler cannot finish in 200 ms, so Shutdown closes the connection, cancels the
  // context and returns false.
  EXPECT_FALSE(server_->Shutdown(200ms));
  // The forced close reaches the handler through its context.
  EXPECT_TRUE(Eventually([&] { return gate_.cancelled.load() == 1; }));
  EXPECT_TRUE(busy.WaitClosed());
  // Once the cancelled handler has returned, nothing is in flight.
  EXPECT_TRUE(Eventually([&] { return server_->RequestsInFlight() == 0; }));
}

}  // namespace server_test
}  // namespace vn::http
