// Public status pages on the real daemon, on both engines: the page in path
// form and on its status host, the not-found page, the status host front,
// badges and the feed, the per-client limit, and a status host template
// that start-up refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/engines.h"

namespace vn::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same origin and operator token as the admin test, given to the daemon at start-up.
constexpr char kPublicPortal[] = "https://portal.test";
constexpr char kPublicOperatorToken[] = "vno_0123456789abcdef0123456789abcdef";

// Unlike the admin fixture, the daemon starts inside each test through Start, so every test
// chooses whether a status host template is given.
class PublicStatusPages : public DaemonTest<vn::testing::EngineTest> {
 protected:
  // Starts the daemon, with the status host template when given, and makes
  // a team with an API key.
  void Start(const std::string& status_host) {
    data_ = tmp_.Str() + "/data";
    ::mkdir(data_.c_str(), 0700);
    if (IsPostgres()) WriteDatabaseConfig(data_, PostgresURL());
    std::vector<std::string> args = {"--data-dir", data_, "--portal-origin", kPublicPortal, "--operator-token",
                                     kPublicOperatorToken};
    // The flag is given only for a non-empty template; Start("") runs with path-form pages only.
    if (!status_host.empty()) {
      args.push_back("--status-host");
      args.push_back(status_host);
    }
    StartDaemon(std::move(args));
    std::string signup = APIRequest(port_, "POST", "/v1/signup",
                                    R"({"email":"owner@example.com","password":"correct-horse"})", "");
    const std::string session = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
    const std::string tid = CaptureInBody(APIRequest(port_, "POST", "/v1/tenants", R"({"name":"Ops"})", session),
                                          R"re("id":"([0-9a-f]{16})")re");
    // The plan change's reply is not checked here, unlike Team in the admin test.
    APIRequest(port_, "POST", "/v1/tenants/" + tid + "/plan", R"({"plan":"enterprise"})", kPublicOperatorToken);
    key_ = CaptureInBody(APIRequest(port_, "POST", "/v1/tenants/" + tid + "/keys", "", session),
                         R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
    // Two pages follow: "acme" with the default public visibility, and "priv" set private, which
    // the tests compare with an unknown slug.
    ASSERT_THAT(APIRequest(port_, "POST", "/v1/status-pages", R"({"slug":"acme","title":"Acme"})", key_),
                StartsWith("HTTP/1.1 201"));
    ASSERT_THAT(APIRequest(port_, "POST", "/v1/status-pages",
                           R"({"slug":"priv","title":"P","visibility":"private"})", key_),
                StartsWith("HTTP/1.1 201"));
  }
  // Sends a raw request with the given Host header and no credentials, as a visitor would; the
  // flag is true only for HEAD, whose reply has no body.
  std::string Public(const std::string& method, const std::string& target, const std::string& host) {
    return HttpExchange(port_, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                        method == "HEAD");
  }

  testing::TempDir tmp_;
  std::string data_;
  std::string key_;
};

TEST_P(PublicStatusPages, PathFormAndTheLimit) {
  Start("");
  std::string page = Public("GET", "/status/acme", "portal.test");
  ASSERT_THAT(page, StartsWith("HTTP/1.1 200")) << page;
  EXPECT_THAT(page, HasSubstr("Content-Type: text/html; charset=utf-8"));
  // The CSP header is compared as one exact string, sandbox directive included.
  EXPECT_THAT(page, HasSubstr("Content-Security-Policy: sandbox; default-src 'none'; style-src 'unsafe-inline'; "
                              "img-src 'self' data:; frame-ancestors 'none'"));
  EXPECT_THAT(page, HasSubstr("Cache-Control: public, max-age=30"));
  EXPECT_THAT(ReplyBody(page), HasSubstr("All systems operational"));
  EXPECT_THAT(ReplyBody(page), HasSubstr("Powered by vigilnest"));
  // Unlike the found page's public max-age=30, the not-found reply must not be cached.
  std::string nope = Public("GET", "/status/nope", "portal.test");
  EXPECT_THAT(nope, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(nope, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(ReplyBody(nope), HasSubstr("There is no status page here."));
  // A private page answers an outsider exactly as an unknown slug does: the
  // two bodies differ only in the path the sign-in link brings them back to.
  std::string priv = Public("GET", "/status/priv", "portal.test");
  EXPECT_THAT(priv, StartsWith("HTTP/1.1 404"));
  std::string unknown_as_priv = ReplyBody(nope);
  const std::string back = "next=/status/nope";
  // Guards the replace below: find would answer npos if the sign-in link were missing.
  ASSERT_NE(unknown_as_priv.find(back), std::string::npos);
  // After this swap the unknown slug's body should be byte-for-byte the private page's, which
  // shows a private page does not reveal that it exists.
  unknown_as_priv.replace(unknown_as_priv.find(back), back.size(), "next=/status/priv");
  EXPECT_EQ(ReplyBody(priv), unknown_as_priv);
  EXPECT_THAT(Public("GET", "/status/priv/badge.svg", "portal.test"), StartsWith("HTTP/1.1 404"));

  // The theme value is sent in mixed case, and the badge is expected with its label and colour
  // string as given.
  std::string badge = Public("GET", "/status/acme/badge.svg?theme=Dark", "portal.test");
  EXPECT_THAT(badge, HasSubstr("Content-Type: image/svg+xml"));
  EXPECT_THAT(ReplyBody(badge), HasSubstr("aria-label=\"status: Operational\""));
  EXPECT_THAT(ReplyBody(badge), HasSubstr("#555a61"));
  EXPECT_THAT(ReplyBody(Public("GET", "/status/acme/uptime.svg?days=7", "portal.test")),
              HasSubstr("uptime 90d: no data"));
  // The embed feed is expected to allow any origin, to start with its fields in a fixed order, and
  // to be a single line with no newline.
  std::string feed = Public("GET", "/status/acme/embed.json", "portal.test");
  EXPECT_THAT(feed, HasSubstr("Access-Control-Allow-Origin: *"));
  EXPECT_THAT(ReplyBody(feed), StartsWith(R"({"title":"Acme","url":"/status/acme","status":"operational",)"
                                          R"("status_label":"All systems operational","incidents":[],"updated_at":")"));
  EXPECT_THAT(ReplyBody(feed), Not(HasSubstr("\n")));

  // Requests back to back from one address meet the limit: its burst of
  // forty within a few dozen on a quick machine, more on a slow one, where
  // the limit refills while they are answered.
  bool throttled = false;
  // Stops at the first 429 or after 1000 requests; only the first throttled reply is checked for
  // Retry-After.
  for (int i = 0; i < 1000 && !throttled; ++i) {
    std::string r = Public("GET", "/status/acme", "portal.test");
    if (r.starts_with("HTTP/1.1 429")) {
      throttled = true;
      EXPECT_THAT(r, HasSubstr("Retry-After: "));
    }
  }
  EXPECT_TRUE(throttled);
}

TEST_P(PublicStatusPages, TheStatusHost) {
  // The {slug} in the template's first label is replaced by the page's slug, giving
  // acme-status.example.test for "acme".
  Start("{slug}-status.example.test");
  EXPECT_THAT(ReplyBody(APIRequest(port_, "GET", "/v1/status-pages", "", key_)),
              HasSubstr(R"("url":"https://acme-status.example.test")"));
  // The path form on the portal host redirects with 308 to the status host, keeping the sub-path
  // and query: /status/acme/history?x=1 goes to /history?x=1 there.
  std::string moved = Public("GET", "/status/acme/history?x=1", "portal.test");
  EXPECT_THAT(moved, StartsWith("HTTP/1.1 308"));
  EXPECT_THAT(moved, HasSubstr("Location: https://acme-status.example.test/history?x=1\r\n"));
  // HEAD on the same path form is expected to answer 200 rather than a redirect.
  EXPECT_THAT(Public("HEAD", "/status/acme", "portal.test"), StartsWith("HTTP/1.1 200"));

  // The Host is given in mixed case with a trailing dot and is still expected to match the page
  // "acme".
  std::string page = Public("GET", "/", "Acme-Status.example.test.");
  ASSERT_THAT(page, StartsWith("HTTP/1.1 200")) << page;
  EXPECT_THAT(ReplyBody(page), HasSubstr("All systems operational"));
  EXPECT_THAT(ReplyBody(page), HasSubstr("href=\"/history\""));
  EXPECT_THAT(Public("POST", "/", "acme-status.example.test"), StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(Public("GET", "/robots.txt", "acme-status.example.test")), "User-agent: *\nAllow: /\n");
  // API paths are expected to answer 404 on a status host.
  EXPECT_THAT(Public("GET", "/v1/projects", "acme-status.example.test"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(ReplyBody(Public("GET", "/embed.json", "acme-status.example.test")), HasSubstr(R"("url":"/")"));
  // A private page and an unknown slug both send the visitor for a pass.
  for (const char* host : {"priv-status.example.test", "nope-status.example.test"}) {
    SCOPED_TRACE(host);
    std::string hop = Public("GET", "/", host);
    EXPECT_THAT(hop, StartsWith("HTTP/1.1 303"));
    // substr(0, 4) takes "priv" or "nope", both four letters long, which is the slug in the host's
    // first label.
    EXPECT_THAT(hop, HasSubstr("Location: https://portal.test/v1/web/status-pass?slug=" +
                               std::string(host).substr(0, 4) + "\r\n"));
  }
}

// Needs no fixture: the daemon is run to its exit, since a template with no domain after {slug}
// must stop start-up.
TEST(PublicStatusHost, AStatusHostWithoutADomainStopsStartUp) {
  testing::TempDir tmp;
  RunResult r = RunDaemon({"--listen", "127.0.0.1:" + std::to_string(FreePort()), "--data-dir", tmp.Str(),
                           "--status-host", "{slug}"});
  EXPECT_NE(r.status, 0);
  // Two log lines are expected: the flag's own error, then the general configuration failure.
  EXPECT_THAT(LogLines(r.err), Contains("vigilnest: invalid --status-host: --status-host is a host name with exactly "
                                        "one {slug} in its first label, e.g. {slug}-status.example.com"));
  EXPECT_THAT(LogLines(r.err), Contains("vigilnest: invalid configuration"));
}

VN_INSTANTIATE_ENGINES(PublicStatusPages);

}  // namespace
}  // namespace vn::e2e
