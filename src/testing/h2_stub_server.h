// H2StubServer: a small HTTP/2 server on 127.0.0.1 speaking cleartext
// HTTP/2 with prior knowledge (no TLS, no upgrade), standing in for a push
// service that requires HTTP/2 (APNs) in tests. It records every request
// (pseudo-headers apart, the rest as headers) and answers each with what
// the test's handler says (status, body and extra headers of StubResponse;
// its delay and streaming fields are ignored).
//
//   vn::testing::H2StubServer apns;
//   apns.SetHandler([](const StubRequest& r) { return StubResponse{.status = 200}; });
//   pusher_options.apns_base = apns.URL();   // "http://127.0.0.1:port"
//   ASSERT_TRUE(apns.WaitForRequests(2, std::chrono::seconds(30)));
//
// Only an HTTP/2 client gets answers: an HTTP/1.1 request fails the
// connection preface and the connection is dropped.
//
// Thread-safety: every member may be called from any thread; the handler is
// called on the connection threads (one per connection).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "testing/stub_server.h"

namespace vn::testing {

class H2StubServer {
 public:
  using Handler = StubServer::Handler;

  // Listens on 127.0.0.1 at an ephemeral port. Throws base::OSError.
  H2StubServer();
  ~H2StubServer();
  H2StubServer(const H2StubServer&) = delete;
  H2StubServer& operator=(const H2StubServer&) = delete;

  std::string URL() const;  // "http://127.0.0.1:port"
  void SetHandler(Handler handler);
  std::vector<StubRequest> Requests() const;
  bool WaitForRequests(std::size_t n, base::Duration timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::testing
