// Connections kept alive between the requests of a client's session, and
// the address guard around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testing/stub_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "egress/client.h"

namespace vn::egress {
namespace client_session_test {

using namespace std::chrono_literals;
using testing::StubServer;

const base::Context kBackground = base::Context::Background();

// A client that reads every name through `answers` (one list per call, the
// last repeating) and admits only `admitted`.
Client ResolvingClient(const std::vector<std::vector<std::string>>& answers, std::vector<std::string> admitted,
                       std::atomic<int>& calls, const std::string& ca_file = "") {
  ClientOptions options;
  options.timeout = 10s;
  options.ca_file = ca_file;
  options.resolver = [answers, &calls](const base::Context&, const std::string&) {
    const std::size_t n = static_cast<std::size_t>(calls++);
    return answers[std::min(n, answers.size() - 1)];
  };
  options.admit = [admitted = std::move(admitted)](std::string_view a) {
    return std::find(admitted.begin(), admitted.end(), a) != admitted.end();
  };
  return Client(std::move(options));
}

TEST(ClientSession, KeepsItsConnectionBetweenRequests) {
  StubServer stub;
  stub.SetKeepAlive(true);
  Client client = Client::NewLoopbackClientForTests(10s);
  Client::Session session = client.NewSession();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.Deliver(kBackground, stub.URL() + "/hook", "k", "{}", 1, &session), 200);
  }
  EXPECT_EQ(client.Post(kBackground, stub.URL() + "/chat", "{}", &session), 200);
  EXPECT_EQ(stub.RequestCount(), 4u);
  EXPECT_EQ(stub.ConnectionCount(), 1u);

  // Without a session every request dials anew, even to a receiver that
  // would keep the connection.
  EXPECT_EQ(client.Post(kBackground, stub.URL() + "/", "{}"), 200);
  EXPECT_EQ(client.Post(kBackground, stub.URL() + "/", "{}"), 200);
  EXPECT_EQ(stub.ConnectionCount(), 3u);

  // A receiver that closes after its answer gets a new connection each time.
  StubServer closing;
  EXPECT_EQ(client.Post(kBackground, closing.URL() + "/", "{}", &session), 200);
  EXPECT_EQ(client.Post(kBackground, closing.URL() + "/", "{}", &session), 200);
  EXPECT_EQ(closing.ConnectionCount(), 2u);
}

TEST(ClientSession, ServesOnlyTheClientThatMadeIt) {
  StubServer stub;
  stub.SetKeepAlive(true);
  Client loopback = Client::NewLoopbackClientForTests(10s);
  Client::Session session = loopback.NewSession();
  EXPECT_EQ(loopback.Post(kBackground, stub.URL() + "/", "{}", &session), 200);

  // The strict client never reaches loopback, not even over a connection
  // the loopback variant keeps open in the session it is handed.
  Client strict{ClientOptions{}};
  EXPECT_ANY_THROW(strict.Post(kBackground, stub.URL() + "/", "{}", &session));
  EXPECT_EQ(stub.RequestCount(), 1u);

  // Another loopback client dials its own connection; a copy of the client
  // shares the session.
  Client other = Client::NewLoopbackClientForTests(10s);
  EXPECT_EQ(other.Post(kBackground, stub.URL() + "/", "{}", &session), 200);
  EXPECT_EQ(stub.ConnectionCount(), 2u);
  Client copy = loopback;
  EXPECT_EQ(copy.Post(kBackground, stub.URL() + "/", "{}", &session), 200);
  EXPECT_EQ(stub.ConnectionCount(), 2u);
}

TEST(ClientSession, EveryRequestIsStillResolvedAndJudged) {
  StubServer stub("127.0.0.2");
  stub.SetKeepAlive(true);
  std::atomic<int> calls{0};
  // Rebinding: admitted on the first look-up, refused on the next, while
  // the first connection is still open.
  Client client = ResolvingClient({{"127.0.0.2"}, {"127.0.0.1"}}, {"127.0.0.2"}, calls);
  Client::Session session = client.NewSession();
  const std::string url = "http://rebind.test:" + std::to_string(stub.Port()) + "/";
  EXPECT_EQ(client.Post(kBackground, url, "{}", &session), 200);
  try {
    client.Post(kBackground, url, "{}", &session);
    ADD_FAILURE() << "a host that now resolves to a refused address was reached";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(ErrBlockedAddress)) << e.what();
  }
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(stub.RequestCount(), 1u);
}

TEST(ClientSession, KeepsAVerifiedTlsConnection) {
  testing::TempDir dir;
  testing::TestCertificates certs = testing::NewTestCertificates("hooks.example.test");
  StubServer stub("127.0.0.1", &certs.server);
  stub.SetKeepAlive(true);
  const std::string ca_path = (dir.Path() / "ca.pem").string();
  std::ofstream(ca_path) << certs.ca_pem;
  std::atomic<int> calls{0};
  Client client = ResolvingClient({{"127.0.0.1"}}, {"127.0.0.1"}, calls, ca_path);
  Client::Session session = client.NewSession();
  const std::string url = "https://hooks.example.test:" + std::to_string(stub.Port()) + "/hook";
  EXPECT_EQ(client.Deliver(kBackground, url, "k", "{}", 1, &session), 200);
  EXPECT_EQ(client.Deliver(kBackground, url, "k", "{}", 2, &session), 200);
  EXPECT_EQ(stub.RequestCount(), 2u);
  EXPECT_EQ(stub.ConnectionCount(), 1u);

  // Another name on the same address and port is not this connection's:
  // its certificate was checked for the first name only.
  std::atomic<int> other_calls{0};
  Client other_name = ResolvingClient({{"127.0.0.1"}}, {"127.0.0.1"}, other_calls, ca_path);
  Client::Session shared = other_name.NewSession();
  EXPECT_EQ(other_name.Post(kBackground, url, "{}", &shared), 200);
  EXPECT_ANY_THROW(other_name.Post(
      kBackground, "https://elsewhere.example.test:" + std::to_string(stub.Port()) + "/hook", "{}", &shared));
  EXPECT_EQ(stub.RequestCount(), 3u);
}

}  // namespace client_session_test
}  // namespace vn::egress
