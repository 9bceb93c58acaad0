// StubServer: a small HTTP/1.1 server on a loopback address, standing in for
// an outside receiver (a webhook endpoint, a chat service) in tests. It
// records every request and answers each with what the test's handler says,
// including the hostile answers a guarded client must survive: a receiver
// that hangs, one that streams an endless body, one that hangs up halfway.
// Plain HTTP by default; HTTPS with a certificate from NewTestCertificates.
//
//   vn::testing::StubServer stub;
//   stub.SetHandler([](const StubRequest&) { return StubResponse{.status = 204}; });
//   client.Post(ctx, stub.URL() + "/hook", "{}");
//   ASSERT_TRUE(stub.WaitForRequests(1, std::chrono::seconds(30)));
//   EXPECT_EQ(stub.Requests()[0].body, "{}");
//
// Every answer closes its connection (Connection: close) unless keep-alive
// is switched on (SetKeepAlive), when a connection serves request after
// request until the client closes it. The server stops promptly when
// destroyed, even while an answer is delayed or streaming.
//
// Thread-safety: every member may be called from any thread; the handler is
// called on the server's connection threads, one per connection, and may run
// concurrently with itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "http/header_map.h"

namespace vn::testing {

struct StubRequest {
  std::string method{};  // "POST"
  std::string target{};  // the request target as sent: "/hook?x=1"
  http::HeaderMap headers{};
  std::string body{};
};

struct StubResponse {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // added after the status line
  base::Duration delay{0};          // waited before answering: a hanging receiver
  std::uint64_t stream_bytes = 0;   // when non-zero: a body of this many bytes written in chunks
                                    // (instead of `body`), until the reader goes away
  bool close_mid_answer = false;    // headers promising more than `body`, then `body`, then hang up
  bool hang_up = false;             // no answer at all: the connection is closed after the delay
};

// The server side of HTTPS: a PEM certificate (chain) and its PEM key.
struct TlsOptions {
  std::string cert_pem{};
  std::string key_pem{};
};

class StubServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  // Listens on `address` (a loopback literal: "127.0.0.1", "127.0.0.2",
  // "::1") and `port` (0: an ephemeral one); with `tls`, speaks HTTPS with
  // that certificate (copied; `tls` need not outlive the call). Throws
  // base::OSError when it cannot listen, base::Error for an address that is
  // not an IP literal or an unusable certificate.
  explicit StubServer(std::string address = "127.0.0.1", const TlsOptions* tls = nullptr, int port = 0);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // "http://127.0.0.1:port" or "https://[::1]:port": no trailing slash.
  std::string URL() const;
  int Port() const;
  const std::string& Address() const;

  // Replaces the handler; the default answers 200 with an empty body.
  void SetHandler(Handler handler);
  // From now on, connections accepted stay open after a plain answer (one
  // with a body of its stated length) for the client's next request; a
  // streamed, cut or withheld answer still closes. Off by default.
  void SetKeepAlive(bool keep_alive);

  // The requests received so far (complete ones: headers and body read), in
  // arrival order.
  std::vector<StubRequest> Requests() const;
  std::size_t RequestCount() const;
  // True once at least `n` requests arrived; false when `timeout` passed
  // first.
  bool WaitForRequests(std::size_t n, base::Duration timeout) const;
  // Connections accepted so far, whether or not a request followed.
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::testing
