#include "egress/client.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "egress/egress_test_util.h"
#include "http/outbound.h"
#include "testing/stub_server.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace vn::egress {
namespace {

using namespace std::chrono_literals;
using testing::StubRequest;
using testing::StubResponse;
using testing::StubServer;

const base::Context kBackground = base::Context::Background();

std::string ExpectedSignature(const std::string& secret, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[out[i] >> 4];
    hex += kDigits[out[i] & 0xf];
  }
  return hex;
}

// Runs `fn`, which must throw a base::Error, and returns a copy of its
// exact type.
template <class Fn>
std::shared_ptr<const base::Error> Failure(Fn fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Clone();
  }
  ADD_FAILURE() << "no error";
  return std::make_shared<base::Error>("no error");
}

// The status of a POST that must succeed; a failure names the URL.
int PostOk(const Client& client, const std::string& url) {
  try {
    return client.Post(kBackground, url, "{}");
  } catch (const base::Error& e) {
    ADD_FAILURE() << url << ": " << e.what();
    return 0;
  }
}

// A client for names that `hosts` maps, admitting only `admitted`, with a
// count of resolver calls.
struct Resolving {
  std::map<std::string, std::vector<std::vector<std::string>>> answers;  // per call; the last repeats
  std::vector<std::string> admitted;
  std::atomic<int> calls{0};
  std::string ca_file;
  base::Duration timeout = 10s;

  Client Make() {
    ClientOptions options;
    options.timeout = timeout;
    options.ca_file = ca_file;
    options.resolver = [this](const base::Context&, const std::string& host) {
      int n = calls++;
      std::string name = host;  // names are looked up without regard to case
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      auto it = answers.find(name);
      if (it == answers.end()) throw base::Error("no such host");
      const auto& list = it->second;
      return list[std::min<std::size_t>(static_cast<std::size_t>(n), list.size() - 1)];
    };
    options.admit = [this](std::string_view a) {
      return std::find(admitted.begin(), admitted.end(), a) != admitted.end();
    };
    return Client(std::move(options));
  }
};

TEST(WebhookSign, IsTheHmacOverTimestampDotPayload) {
  for (std::string secret : {std::string(), std::string("s3cret"), std::string(100, 'k')}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(Sign(secret, "{}", 1700000000), ExpectedSignature(secret, "1700000000.{}"));
  }
  EXPECT_EQ(Sign("key", "{\"a\":1}", 5), ExpectedSignature("key", "5.{\"a\":1}"));
  EXPECT_EQ(Sign("key", "{}", 1700000000).size(), 64u);
}

TEST(WebhookErrors, Texts) {
  EXPECT_STREQ(ErrBlockedAddress.what(),
               "webhook: refusing to connect: the host does not resolve, or resolves to a blocked address");
  EXPECT_STREQ(StatusError(302).what(), "webhook: endpoint returned 302");
  EXPECT_EQ(StatusError(500).Status(), 500);
  EXPECT_STREQ(http::ErrAddressRefused.what(), "http: refusing to connect to a refused address");
}

TEST(WebhookClient, DeliverSignsThePostAndPostDoesNot) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) { return StubResponse{.status = 204}; });
  Client client = Client::NewLoopbackClientForTests(10s);
  const std::string payload = R"({"event":"alert.opened"})";
  EXPECT_EQ(client.Deliver(kBackground, stub.URL() + "/hook?x=1", "s3cret", payload, 1700000000), 204);
  client.SetUserAgent("vigilnest-webhook/1 (vigilnest/2.0)\r\nX-Injected: 1");
  EXPECT_EQ(client.Post(kBackground, stub.URL() + "/chat", "{}"), 204);

  ASSERT_TRUE(stub.WaitForRequests(2, 30s));
  std::vector<StubRequest> got = stub.Requests();
  const StubRequest& signed_req = got[0];
  EXPECT_EQ(signed_req.method, "POST");
  EXPECT_EQ(signed_req.target, "/hook?x=1");
  EXPECT_EQ(signed_req.body, payload);
  EXPECT_EQ(signed_req.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(signed_req.headers.Get("User-Agent").value_or(""), "vigilnest-webhook/1");
  EXPECT_EQ(signed_req.headers.Get("X-Vigilnest-Timestamp").value_or(""), "1700000000");
  // As a receiver checks it: over its received timestamp, ".", and the raw body.
  std::string ts(signed_req.headers.Get("X-Vigilnest-Timestamp").value_or(""));
  EXPECT_EQ(signed_req.headers.Get("X-Vigilnest-Signature").value_or(""),
            ExpectedSignature("s3cret", ts + "." + signed_req.body));

  const StubRequest& plain = got[1];
  // A line break in a header value cannot add a header of its own.
  EXPECT_EQ(plain.headers.Get("User-Agent").value_or(""), "vigilnest-webhook/1 (vigilnest/2.0)  X-Injected: 1");
  EXPECT_FALSE(plain.headers.Has("X-Injected"));
  EXPECT_EQ(plain.target, "/chat");
  EXPECT_EQ(plain.body, "{}");
  EXPECT_FALSE(plain.headers.Has("X-Vigilnest-Signature"));
  EXPECT_FALSE(plain.headers.Has("X-Vigilnest-Timestamp"));
}

TEST(WebhookClient, AnswersAreCheckedAndReadOnlyUpToTheCap) {
  StubServer stub;
  StubServer elsewhere;
  stub.SetHandler([&](const StubRequest& req) {
    if (req.target == "/ok-empty") return StubResponse{.status = 200};
    if (req.target == "/big-500") return StubResponse{.status = 500, .body = std::string(4 << 20, 'e')};
    if (req.target == "/endless") return StubResponse{.stream_bytes = std::uint64_t{1} << 30};
    if (req.target == "/moved") {
      return StubResponse{.status = 302, .headers = {{"Location", elsewhere.URL() + "/target"}}};
    }
    return StubResponse{.status = 404};
  });
  Client client = Client::NewLoopbackClientForTests(10s);

  EXPECT_EQ(client.Post(kBackground, stub.URL() + "/ok-empty", "{}"), 200);
  // A 1 GiB answer is not read past the cap, so this returns at once.
  EXPECT_EQ(client.Post(kBackground, stub.URL() + "/endless", "{}"), 200);
  EXPECT_EQ(client.Get(kBackground, stub.URL() + "/endless", 100), std::string(100, 'x'));

  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : {Case{"/big-500", 500}, Case{"/moved", 302}, Case{"/missing", 404}}) {
    SCOPED_TRACE(c.target);
    auto err = Failure([&] { client.Deliver(kBackground, stub.URL() + c.target, "k", "{}", 1); });
    ASSERT_NE(err->As<StatusError>(), nullptr) << err->what();
    EXPECT_EQ(err->As<StatusError>()->Status(), c.status);
    err = Failure([&] { client.Get(kBackground, stub.URL() + c.target, 1000); });
    ASSERT_NE(err->As<StatusError>(), nullptr) << err->what();
    EXPECT_EQ(err->As<StatusError>()->Status(), c.status);
  }
  EXPECT_EQ(elsewhere.ConnectionCount(), 0u);  // the redirect was not followed
}

TEST(WebhookClient, GetDocumentSendsAcceptAndReturnsTheHeaders) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) {
    return StubResponse{.body = R"({"v":1})", .headers = {{"Content-Type", "application/json"}, {"X-Rate", "5"}}};
  });
  Client client = Client::NewLoopbackClientForTests(10s);
  Client::Document doc = client.GetDocument(kBackground, stub.URL() + "/doc", 1 << 20);
  EXPECT_EQ(doc.body, R"({"v":1})");
  EXPECT_EQ(doc.headers.Get("x-rate").value_or(""), "5");
  EXPECT_EQ(client.Get(kBackground, stub.URL() + "/doc", 3), R"({"v)");
  ASSERT_TRUE(stub.WaitForRequests(2, 30s));
  StubRequest req = stub.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.headers.Get("Accept").value_or(""), "application/json");
  EXPECT_EQ(req.headers.Get("User-Agent").value_or(""), "vigilnest-webhook/1");
}

TEST(WebhookClient, TransportFailuresEndTheRequest) {
  StubServer stub;
  stub.SetHandler([](const StubRequest& req) {
    if (req.target == "/hang") return StubResponse{.delay = 1h};
    if (req.target == "/hang-up") return StubResponse{.hang_up = true};
    if (req.target == "/half-500") return StubResponse{.status = 500, .body = "pp", .close_mid_answer = true};
    return StubResponse{.body = std::string(1000, 'p'), .close_mid_answer = true};
  });
  Client client = Client::NewLoopbackClientForTests(1s);

  auto err = Failure([&] { client.Post(kBackground, stub.URL() + "/hang", "{}"); });
  EXPECT_TRUE(err->Is(base::ErrDeadlineExceeded)) << err->what();
  EXPECT_EQ(err->As<StatusError>(), nullptr);

  err = Failure([&] { client.Post(kBackground, stub.URL() + "/hang-up", "{}"); });
  EXPECT_EQ(err->As<StatusError>(), nullptr) << err->what();
  EXPECT_NE(std::string(err->what()).find(stub.URL() + "/hang-up"), std::string::npos) << err->what();

  // Hanging up in the body: a POST has its answer, the status; a GET has
  // lost the document it asked for.
  EXPECT_EQ(client.Post(kBackground, stub.URL() + "/half", "{}"), 200);
  err = Failure([&] { client.Post(kBackground, stub.URL() + "/half-500", "{}"); });
  ASSERT_NE(err->As<StatusError>(), nullptr) << err->what();
  EXPECT_EQ(err->As<StatusError>()->Status(), 500);
  err = Failure([&] { client.Get(kBackground, stub.URL() + "/half", 1 << 20); });
  EXPECT_EQ(err->As<StatusError>(), nullptr) << err->what();
  EXPECT_NE(std::string(err->what()).find(stub.URL() + "/half"), std::string::npos) << err->what();

  // A port nobody listens on.
  int closed_port;
  {
    StubServer gone;
    closed_port = gone.Port();
  }
  err = Failure([&] { client.Post(kBackground, "http://127.0.0.1:" + std::to_string(closed_port) + "/", "{}"); });
  EXPECT_EQ(err->As<StatusError>(), nullptr) << err->what();
  EXPECT_FALSE(err->Is(ErrBlockedAddress)) << err->what();
}

TEST(WebhookClient, CancellingTheContextEndsAHangingRequest) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) { return StubResponse{.delay = 1h}; });
  Client client = Client::NewLoopbackClientForTests(1h);
  base::Context ctx = base::Context::WithCancel(kBackground);
  std::thread canceller([&] {
    if (stub.WaitForRequests(1, 30s)) ctx.Cancel();
  });
  auto err = Failure([&] { client.Post(ctx, stub.URL() + "/", "{}"); });
  canceller.join();
  EXPECT_TRUE(err->Is(base::ErrCanceled)) << err->what();

  // An already cancelled context sends nothing.
  err = Failure([&] { client.Post(ctx, stub.URL() + "/again", "{}"); });
  EXPECT_TRUE(err->Is(base::ErrCanceled)) << err->what();
  EXPECT_EQ(stub.ConnectionCount(), 1u);

  // A deadline shorter than the client's timeout wins.
  base::Context short_ctx = base::Context::WithTimeout(kBackground, 200ms);
  err = Failure([&] { client.Post(short_ctx, stub.URL() + "/", "{}"); });
  EXPECT_TRUE(err->Is(base::ErrDeadlineExceeded)) << err->what();
}

TEST(WebhookClient, UrlsAreParsedAndOnlyHttpAndHttpsAllowed) {
  StubServer stub;
  Client client = Client::NewLoopbackClientForTests(10s);
  auto err = Failure([&] { client.Post(kBackground, "ftp://example.com/x", "{}"); });
  EXPECT_STREQ(err->what(), "webhook: refusing scheme \"ftp\"");
  err = Failure([&] { client.Get(kBackground, "FILE:///etc/passwd", 100); });
  EXPECT_STREQ(err->what(), "webhook: refusing scheme \"file\"");
  err = Failure([&] { client.Post(kBackground, "example.com/hook", "{}"); });
  EXPECT_STREQ(err->what(), "webhook: refusing scheme \"\"");
  for (std::string bad : {"http://[::1", "http://exa mple.com/", "http:///nohost", "http://a%41.test/",
                          "http://127.0.0.1:99999/", "http://[v1.x]/"}) {
    SCOPED_TRACE(bad);
    err = Failure([&] { client.Post(kBackground, bad, "{}"); });
    EXPECT_EQ(std::string(err->what()).rfind("webhook: bad url: ", 0), 0u) << err->what();
  }
  // The scheme is lowered when parsing.
  EXPECT_EQ(client.Post(kBackground, "HTTP://127.0.0.1:" + std::to_string(stub.Port()) + "/", "{}"), 200);
}

TEST(WebhookClient, TheStrictClientRefusesLoopbackInEveryForm) {
  StubServer v4;
  StubServer v6("::1");
  Client client{ClientOptions{}};
  const std::string p = std::to_string(v4.Port());
  const std::string p6 = std::to_string(v6.Port());
  for (std::string url : {
           "http://127.0.0.1:" + p + "/",
           "http://2130706433:" + p + "/",
           "http://0177.0.0.1:" + p + "/",
           "http://0x7f.0.0.1:" + p + "/",
           "http://127.1:" + p + "/",
           "http://localhost:" + p + "/",
           "http://user:pass@127.0.0.1:" + p + "/",
           "http://[::ffff:127.0.0.1]:" + p + "/",
           "https://127.0.0.1:" + p + "/",
           "http://[::1]:" + p6 + "/",
           "http://[fe80::1%25lo]:" + p6 + "/",
           "http://10.0.0.1:" + p + "/",
           std::string("http://169.254.169.254/latest/meta-data/"),
           "http://0.0.0.0:" + p + "/",
       }) {
    SCOPED_TRACE(url);
    auto err = Failure([&] { client.Post(kBackground, url, "{}"); });
    bool refused = err->Is(ErrBlockedAddress) || std::string(err->what()).rfind("webhook: bad url: ", 0) == 0;
    EXPECT_TRUE(refused) << err->what();
  }
  EXPECT_EQ(v4.ConnectionCount(), 0u);
  EXPECT_EQ(v6.ConnectionCount(), 0u);
  // A refusal names the request as a transport failure does, so a caller
  // redacting the URL finds it there.
  const std::string url = "http://127.0.0.1:" + p + "/hook?token=x";
  EXPECT_EQ(std::string(Failure([&] { client.Post(kBackground, url, "{}"); })->what()),
            "POST \"" + url + "\": webhook: refusing to connect: the host does not resolve, or resolves to a blocked address");
}

TEST(WebhookClient, TheLoopbackVariantAdmitsLoopbackOnly) {
  StubServer v4;
  StubServer v6("::1");
  Client client = Client::NewLoopbackClientForTests(10s);
  EXPECT_EQ(client.Post(kBackground, v4.URL() + "/", "{}"), 200);
  EXPECT_EQ(client.Post(kBackground, v6.URL() + "/", "{}"), 200);
  for (std::string url : {"http://10.0.0.1/", "http://169.254.169.254/", "http://[fd00::1]/", "http://192.168.1.1/"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(Failure([&] { client.Post(kBackground, url, "{}"); })->Is(ErrBlockedAddress));
  }
}

TEST(WebhookClient, TheHostsOwnAddressesAreRefusedWhileLoopbackStaysForTests) {
  StubServer stub;
  testutil::FakeInterfaces own({"127.0.0.1", "::1", "93.184.216.34"});
  auto resolveOwn = [](const base::Context&, const std::string& host) -> std::vector<std::string> {
    if (host == "own.test") return {"93.184.216.34"};
    return {"127.0.0.1"};
  };
  ClientOptions strict_options;
  strict_options.resolver = resolveOwn;
  ClientOptions loopback_options = strict_options;
  loopback_options.allow_loopback = true;
  for (ClientOptions* options : {&strict_options, &loopback_options}) {
    SCOPED_TRACE(options->allow_loopback ? "loopback variant" : "strict");
    Client client(*options);
    for (std::string url : {std::string("http://own.test/hook"), std::string("http://93.184.216.34/hook"),
                            std::string("http://[::ffff:93.184.216.34]/hook")}) {
      SCOPED_TRACE(url);
      EXPECT_TRUE(Failure([&] { client.Post(kBackground, url, "{}"); })->Is(ErrBlockedAddress));
    }
  }
  // The development flag's variant still reaches loopback, though the
  // loopback interface is one of the host's own.
  EXPECT_EQ(Client(loopback_options).Post(kBackground, "http://local.test:" + std::to_string(stub.Port()) + "/", "{}"),
            200);
}

TEST(WebhookClient, TheHostIsResolvedOnceAndOnlyAdmittedAddressesAreDialled) {
  StubServer refused_stub("127.0.0.1");
  StubServer admitted_stub("127.0.0.2", nullptr, refused_stub.Port());
  const std::string port = std::to_string(refused_stub.Port());
  Resolving r;
  r.admitted = {"127.0.0.2", "127.0.0.3"};
  // Rebinding: admitted on the first look-up, refused on the next.
  r.answers["rebind.test"] = {{"127.0.0.2"}, {"127.0.0.1"}};
  r.answers["refused.test"] = {{"127.0.0.1", "10.0.0.1"}};
  r.answers["mixed.test"] = {{"127.0.0.1", "127.0.0.2"}};
  r.answers["dead-first.test"] = {{"127.0.0.3", "127.0.0.2"}};  // nothing listens on .3
  r.answers["empty.test"] = {{}};
  Client client = r.Make();

  EXPECT_EQ(PostOk(client, "http://rebind.test:" + port + "/one"), 200);
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_TRUE(Failure([&] { client.Post(kBackground, "http://rebind.test:" + port + "/two", "{}"); })
                  ->Is(ErrBlockedAddress));
  EXPECT_EQ(r.calls.load(), 2);

  EXPECT_TRUE(Failure([&] { client.Post(kBackground, "http://refused.test:" + port + "/", "{}"); })
                  ->Is(ErrBlockedAddress));
  EXPECT_TRUE(Failure([&] { client.Post(kBackground, "http://unknown.test:" + port + "/", "{}"); })
                  ->Is(ErrBlockedAddress));
  EXPECT_EQ(std::string(Failure([&] { client.Post(kBackground, "http://empty.test:" + port + "/", "{}"); })->what()),
            "POST \"http://empty.test:" + port + "/\": webhook: no usable address for empty.test");

  EXPECT_EQ(PostOk(client, "http://mixed.test:" + port + "/mixed"), 200);
  EXPECT_EQ(PostOk(client, "http://dead-first.test:" + port + "/dead-first"), 200);
  // The pin holds whatever the case of the name.
  EXPECT_EQ(PostOk(client, "http://Mixed.TEST:" + port + "/case"), 200);

  std::vector<std::string> targets;
  for (const StubRequest& req : admitted_stub.Requests()) targets.push_back(req.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/one", "/mixed", "/dead-first", "/case"}));
  EXPECT_EQ(refused_stub.ConnectionCount(), 0u);
}

TEST(WebhookClient, TlsVerifiesTheUrlsHostNotTheDialledAddress) {
  testing::TempDir dir;
  testing::TestCertificates right = testing::NewTestCertificates("hooks.example.test");
  testing::TestCertificates wrong = testing::NewTestCertificates("other.example.test");
  StubServer good("127.0.0.1", &right.server);
  StubServer bad("127.0.0.2", &wrong.server, good.Port());
  // One CA file that trusts both servers' issuers: only the host name differs.
  const std::string ca_path = (dir.Path() / "ca.pem").string();
  std::ofstream(ca_path) << right.ca_pem << wrong.ca_pem;

  Resolving r;
  r.admitted = {"127.0.0.1", "127.0.0.2"};
  r.answers["hooks.example.test"] = {{"127.0.0.1"}, {"127.0.0.2"}};
  r.ca_file = ca_path;
  Client client = r.Make();
  const std::string url = "https://hooks.example.test:" + std::to_string(good.Port()) + "/hook";
  EXPECT_EQ(client.Deliver(kBackground, url, "k", "{}", 1), 200);
  // The next look-up lands on the server whose certificate names another host.
  auto err = Failure([&] { client.Deliver(kBackground, url, "k", "{}", 1); });
  EXPECT_EQ(err->As<StatusError>(), nullptr) << err->what();
  EXPECT_FALSE(err->Is(ErrBlockedAddress)) << err->what();
  EXPECT_EQ(bad.RequestCount(), 0u);

  // Without the CA file the system's trust store knows neither.
  Resolving system_trust;
  system_trust.admitted = {"127.0.0.1"};
  system_trust.answers["hooks.example.test"] = {{"127.0.0.1"}};
  Client untrusting = system_trust.Make();
  EXPECT_EQ(Failure([&] { untrusting.Deliver(kBackground, url, "k", "{}", 1); })->As<StatusError>(), nullptr);
  EXPECT_EQ(good.RequestCount(), 1u);

  // The scheme in capitals is still https.
  r.answers["hooks.example.test"] = {{"127.0.0.1"}};
  EXPECT_EQ(client.Post(kBackground, "HTTPS://hooks.example.test:" + std::to_string(good.Port()) + "/up", "{}"), 200);
}

TEST(WebhookClient, ProxySettingsInTheEnvironmentAreIgnored) {
  StubServer proxy;
  StubServer stub;
  const std::string proxy_url = proxy.URL();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy_url.c_str(), 1);
  }
  Client client = Client::NewLoopbackClientForTests(10s);
  int status = client.Post(kBackground, stub.URL() + "/", "{}");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(proxy.ConnectionCount(), 0u);
  EXPECT_EQ(stub.RequestCount(), 1u);
}

// The socket check holds even where the dial was not pinned: curl reads
// 2130706433 as 127.0.0.1 on its own, and the predicate still sees it.
TEST(SendOutbound, EverySocketIsCheckedAndTheBodyCapped) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) { return StubResponse{.status = 500, .body = std::string(1 << 20, 'b')}; });
  for (std::string url : {stub.URL() + "/", "http://2130706433:" + std::to_string(stub.Port()) + "/"}) {
    SCOPED_TRACE(url);
    http::OutboundRequest req{.url = url, .admit = [](std::string_view) { return false; }};
    auto err = Failure([&] { http::SendOutbound(kBackground, req); });
    EXPECT_TRUE(err->Is(http::ErrAddressRefused)) << err->what();
  }
  EXPECT_EQ(stub.ConnectionCount(), 0u);

  http::OutboundRequest req{.method = "POST", .url = stub.URL() + "/", .body = "{}"};
  http::OutboundReply reply = http::SendOutbound(kBackground, req);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.size(), 16384u);
  EXPECT_TRUE(reply.truncated);
}

}  // namespace
}  // namespace vn::egress
