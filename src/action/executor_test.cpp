#include "action/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "egress/client.h"
#include "egress/redact.h"
#include "http/outbound.h"
#include "store/actions.h"
#include "testing/stub_server.h"

namespace vn::action {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vn::testing::StubRequest;
using vn::testing::StubResponse;
using vn::testing::StubServer;

store::DueActionExecution Due(std::string method, std::string url, std::string body = "") {
  store::DueActionExecution d;
  d.ID = "e1";
  d.Method = std::move(method);
  d.URL = std::move(url);
  d.Body = std::move(body);
  d.TimeoutSeconds = 10;
  return d;
}

// Loopback targets are admitted, as under the development flag.
std::unique_ptr<Executor> Loopback() { return Executor::NewLoopbackForTests(std::chrono::seconds(10)); }

TEST(ExecutorTest, ARepliesStatusAndPrefixAreItsResult) {
  struct Case {
    const char* name;
    StubResponse reply;
    int status;
    std::size_t prefix;
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {"204", {.status = 204}, 204, 0, ""},
      {"200 with 5000 bytes", {.status = 200, .body = std::string(5000, 'x')}, 200, 1024, ""},
      {"302 is not followed",
       {.status = 302, .body = "moved", .headers = {{"Location", "http://169.254.169.254/latest"}}},
       302,
       5,
       "action: target returned 302"},
      {"500", {.status = 500, .body = "boom"}, 500, 4, "action: target returned 500"},
      {"an endless body", {.status = 200, .stream_bytes = 1ull << 30}, 200, 1024, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer stub;
    stub.SetHandler([&](const StubRequest&) { return c.reply; });
    Result r = Loopback()->ExecuteAction(base::Context::Background(), Due("POST", stub.URL() + "/hook"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.prefix.size(), c.prefix);
    EXPECT_EQ(r.error ? std::string(r.error->what()) : "", c.error);
    EXPECT_EQ(stub.RequestCount(), 1u) << "one request, no redirect followed";
  }
}

TEST(ExecutorTest, TheRequestIsSentAsStored) {
  struct Case {
    const char* method;
    const char* body;
    const char* content_type;  // nullptr: none sent
  };
  for (const Case& c : {Case{"GET", "get body", nullptr}, Case{"DELETE", "delete body", nullptr},
                        Case{"PUT", "{}", "application/json"}, Case{"POST", " {\"a\":[1]}\n", "application/json"},
                        Case{"POST", "[1,2]", "application/json"}, Case{"POST", "\"text\"", nullptr},
                        Case{"POST", "{\"a\":", nullptr}, Case{"POST", "{} {}", nullptr}, Case{"PATCH", "p", nullptr}, Case{"POST", "", nullptr},
                        Case{"GET", "", nullptr}}) {
    SCOPED_TRACE(std::string(c.method) + " \"" + c.body + "\"");
    StubServer stub;
    store::DueActionExecution d = Due(c.method, stub.URL() + "/run?x=1", c.body);
    d.Headers = {{"x-custom-header", "v1"}, {"authorization", "Bearer t"}};
    Result r = Loopback()->ExecuteAction(base::Context::Background(), d);
    ASSERT_FALSE(r.error) << r.error->what();
    ASSERT_EQ(stub.RequestCount(), 1u);
    const StubRequest got = stub.Requests()[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/run?x=1");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Get("User-Agent"), "vigilnest-action/1");
    EXPECT_EQ(got.headers.Get("X-Custom-Header"), "v1");
    EXPECT_EQ(got.headers.Get("Authorization"), "Bearer t");
    // A JSON object or array is said to be JSON; nothing else the action
    // did not store is added: no other type, no Accept.
    if (c.content_type != nullptr) {
      EXPECT_EQ(got.headers.Get("Content-Type"), c.content_type);
    } else {
      EXPECT_FALSE(got.headers.Has("Content-Type"));
    }
    EXPECT_FALSE(got.headers.Has("Accept"));
    for (const auto& [name, value] : got.headers) {
      if (name == "X-Custom-Header" || name == "Authorization" || name == "User-Agent" || name == "Content-Type") {
        continue;
      }
      EXPECT_THAT(name, ::testing::AnyOf("Host", "Content-Length")) << "unexpected header " << name;
    }
  }
}

TEST(ExecutorTest, AStoredContentTypeIsSentAsStored) {
  StubServer stub;
  store::DueActionExecution d = Due("POST", stub.URL() + "/run", "{\"a\":1}");
  d.Headers = {{"content-type", "text/plain"}};
  Result r = Loopback()->ExecuteAction(base::Context::Background(), d);
  ASSERT_FALSE(r.error) << r.error->what();
  ASSERT_EQ(stub.RequestCount(), 1u);
  EXPECT_EQ(stub.Requests()[0].headers.Values("Content-Type"), std::vector<std::string_view>{"text/plain"});
}

TEST(ExecutorTest, AnEchoedRequestLeavesNoCredentialInTheStoredReply) {
  // The target answers with everything it was sent, as echo services do;
  // the secret header value also straddles the end of the kept prefix.
  StubServer stub;
  stub.SetHandler([](const StubRequest& req) {
    std::string echo = std::string(1000, '.') + std::string(req.headers.Get("Authorization").value_or("")) + "\n";
    for (const auto& [name, value] : req.headers) echo += std::string(name) + ": " + std::string(value) + "\n";
    echo += req.target + "\n" + req.body;
    return StubResponse{.status = 200, .body = echo};
  });
  const std::string url = stub.URL();
  store::DueActionExecution d = Due(
      "POST", "http://deploy:hunter2hunter2@" + url.substr(url.find("://") + 3) + "/hooks/T0AB12CD34EF56GH78IJ90?api_key=k3y-0123456789&page=2",
      R"({"text":"deploy","password":"pa55-word-xyz","nested":{"client_secret":"cs-abcdef123456"}})");
  d.Headers = {{"authorization", "Bearer tok-0123456789abcdef"}, {"x-api-key", "key-fedcba9876543210"}};
  Result r = Loopback()->ExecuteAction(base::Context::Background(), d);
  ASSERT_FALSE(r.error) << r.error->what();
  for (const char* secret : {"tok-0123", "0123456789abcdef", "key-fedcba9876543210", "hunter2hunter2", "k3y-0123456789",
                             "pa55-word-xyz", "cs-abcdef123456", "T0AB12CD34EF56GH78IJ90"}) {
    EXPECT_THAT(r.prefix, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(r.prefix, HasSubstr("[redacted]"));
  EXPECT_LE(r.prefix.size(), 1024u);
}

TEST(ExecutorTest, AStoredUserAgentReplacesTheDefaultUnderItsCanonicalName) {
  StubServer stub;
  store::DueActionExecution d = Due("POST", stub.URL());
  d.Headers = {{"user-agent", "ops-bot/2"}, {"Content-Type", "application/json"}};
  ASSERT_FALSE(Loopback()->ExecuteAction(base::Context::Background(), d).error);
  const StubRequest got = stub.Requests().at(0);
  EXPECT_EQ(got.headers.Values("User-Agent").size(), 1u);
  EXPECT_EQ(got.headers.Get("User-Agent"), "ops-bot/2");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  bool canonical = false;
  for (const auto& [name, value] : got.headers) canonical |= name == "User-Agent";
  EXPECT_TRUE(canonical);
}

TEST(ExecutorTest, TheGuardRefusesBlockedTargets) {
  StubServer stub;
  // The daemon's executor never reaches loopback.
  Result r = Executor::New(std::chrono::seconds(10))
                 ->ExecuteAction(base::Context::Background(), Due("POST", stub.URL() + "/x"));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(egress::ErrBlockedAddress)) << r.error->what();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(stub.ConnectionCount(), 0u);

  // Under the loopback variant, names resolving to private or special
  // addresses and literals of them are still refused.
  egress::ClientOptions options;
  options.allow_loopback = true;
  options.connect_timeout = std::chrono::seconds(10);
  options.resolver = [](const base::Context&, const std::string& host) -> std::vector<std::string> {
    if (host == "private.example") return {"10.1.2.3"};
    if (host == "metadata.example") return {"169.254.169.254"};
    return {"192.168.0.1", "fd00::1"};
  };
  std::unique_ptr<Executor> ex = Executor::WithOptions(options);
  for (const char* url : {"http://private.example/x", "http://metadata.example/latest/meta-data",
                          "http://169.254.169.254/latest", "http://10.0.0.1/", "http://[::ffff:10.0.0.1]/",
                          "http://mixed.example:8080/"}) {
    SCOPED_TRACE(url);
    Result blocked = ex->ExecuteAction(base::Context::Background(), Due("GET", url));
    ASSERT_TRUE(blocked.error);
    EXPECT_TRUE(blocked.error->Is(egress::ErrBlockedAddress)) << blocked.error->what();
  }
}

TEST(ExecutorTest, UnsendableURLsAreAnsweredBeforeAnyConnection) {
  struct Case {
    const char* url;
    const char* error_start;
  };
  for (const Case& c : {Case{"ftp://files.example.com/x", "action: refusing scheme \"ftp\""},
                        Case{"FILE:///etc/passwd", "action: refusing scheme \"file\""},
                        Case{"/relative", "action: refusing scheme \"\""},
                        Case{"http://exa mple.com/", "action: bad url: "}}) {
    SCOPED_TRACE(c.url);
    Result r = Loopback()->ExecuteAction(base::Context::Background(), Due("POST", c.url));
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->what(), ::testing::StartsWith(c.error_start));
  }
}

TEST(ExecutorTest, AHangingTargetEndsAtTheActionsTimeout) {
  StubServer stub;
  stub.SetHandler([](const StubRequest&) { return StubResponse{.delay = std::chrono::seconds(120)}; });
  store::DueActionExecution d = Due("POST", stub.URL() + "/slow");
  d.TimeoutSeconds = 1;
  Result r = Loopback()->ExecuteAction(base::Context::Background(), d);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(base::ErrDeadlineExceeded)) << r.error->what();
  EXPECT_EQ(r.status, 0);
}

TEST(ExecutorTest, CanonicalHeaderNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"user-agent", "User-Agent"}, Case{"X-API-KEY", "X-Api-Key"}, Case{"accept", "Accept"},
                        Case{"x--y", "X--Y"}, Case{"a1-b2", "A1-B2"}, Case{"bad name", "bad name"},
                        Case{"with:colon", "with:colon"}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalHeaderName(c.in), c.out);
  }
}

TEST(ExecutorTest, HostOnly) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c : {Case{"https://ops.example.com", "https://ops.example.com"},
                        Case{"https://ops.example.com/", "https://ops.example.com"},
                        Case{"https://ops.example.com:8443/restart", "https://ops.example.com:8443/…"},
                        Case{"https://ops.example.com?token=x", "https://ops.example.com/…"},
                        Case{"https://ops.example.com#frag", "https://ops.example.com/…"},
                        Case{"https://user:pw@ops.example.com", "https://ops.example.com/…"},
                        Case{"not a url", "[redacted url]"}, Case{"mailto:x@example.com", "[redacted url]"}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(hostOnly(c.url), c.host);
  }
}

TEST(ExecutorTest, AFailedRequestIsStoredWithoutPathQueryOrCredentials) {
  const std::string url = "http://admin:hunter2@127.0.0.1:9/restart/db?token=s3cr3t";
  Result r = Loopback()->ExecuteAction(base::Context::Background(), Due("POST", url));
  ASSERT_TRUE(r.error);
  ASSERT_NE(r.error->As<http::RequestError>(), nullptr) << r.error->what();
  const std::string stored = redactError(r.error.get(), url);
  EXPECT_THAT(stored, ::testing::StartsWith("Post \"http://127.0.0.1:9/…\": "));
  for (const char* secret : {"hunter2", "admin", "s3cr3t", "token", "restart"}) {
    EXPECT_THAT(stored, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(redactError(nullptr, url), "");

  // A URL of scheme and host alone has no ellipsis.
  r = Loopback()->ExecuteAction(base::Context::Background(), Due("DELETE", "http://127.0.0.1:9"));
  EXPECT_THAT(redactError(r.error.get(), "http://127.0.0.1:9"), ::testing::StartsWith("Delete \"http://127.0.0.1:9\": "));

  // Any other text keeps its words, with the URL in every written form
  // replaced by its host form.
  const base::Error wrapped = base::Errorf("send {} and {}: failed", url, egress::queryEscape(url));
  EXPECT_EQ(redactError(&wrapped, url), "send http://127.0.0.1:9/… and http://127.0.0.1:9/…: failed");
  const base::Error plain("action: target returned 500");
  EXPECT_EQ(redactError(&plain, url), "action: target returned 500");
}

}  // namespace
}  // namespace vn::action
