/*
 * Tests the portal front through the server's whole handler chain, and tests splitHost on its own.
 * The fixture enables the portal with a two-file bundle and registers one /v1/web route and one
 * POST route. It then sends requests with a chosen Host, method and target and records each reply.
 * The cases check where the shell page is served, where Strict-Transport-Security is set, that
 * /v1/web answers only on the portal host, and how authorities split into a name and a port.
 */
#include <gtest/gtest.h>

#include "http/mux.h"
#include "server/portal_config.h"
#include "server/server_test_fixture.h"

namespace vn::server {
namespace {

// The bundle's index page. A reply whose body equals this string is taken to be the shell.
const char kShell[] = "<!doctype html><title>shell</title>";

portal::Bundle TestBundle() {
  return portal::Bundle(portal::Bundle::Files{{"index.html", kShell}, {"favicon.svg", "<svg/>"}});
}

class PortalFrontTest : public ServerFixture {
 protected:
  // Enables the portal at `origin` and builds the handler, with one
  // /v1/web route standing in for the portal's cookie routes.
  void Enable(const std::string& origin, bool dev_cookies) {
    // The PortalConfig is built directly rather than through ParsePortalConfig. dev_cookies
    // therefore only chooses between secure and development cookies, and with that, strict
    // transport.
    server_->EnablePortal(PortalConfig{origin, dev_cookies}, TestBundle());
    Build({[](http::Mux& mux) {
      mux.Handle("GET /v1/web/ping", [](http::ResponseWriter& w, http::Request&) { w.Write("ping"); });
      mux.Handle("POST /v1/test/echo", [](http::ResponseWriter& w, http::Request&) { w.Write("echo"); });
    }});
  }

  // The remote address is always loopback, and only the Host varies; onHost compares that Host
  // against the portal's HostPort.
  vn::testing::Reply ServeOn(const std::string& host, const std::string& method, const std::string& target) {
    http::Request r;
    r.SetMethod(method);
    EXPECT_TRUE(r.SetTarget(target)) << target;
    r.SetHost(host);
    r.SetRemote("127.0.0.1", 40000);
    vn::testing::Recorder w;
    handler_(w, r);
    return w.Take();
  }
};
VN_INSTANTIATE_SQLITE(PortalFrontTest);

// The shell is served only for a GET or HEAD on the portal host, on a path outside /v1, /public
// and /healthz that matches no route. "Portal.Example." and ":443" match because splitHost
// lower-cases, drops the trailing dot and fills in 443. ":8443" differs in port, so the request
// falls through to the chain's 404. /favicon.svg comes from the bundle rather than the shell, so
// it gets the CSP header but not no-store.
TEST_P(PortalFrontTest, ServesTheShellOnlyOnThePortalHostWhereNoRouteMatches) {
  Enable("https://portal.example", false);
  struct Case {
    const char* host;
    const char* method;
    const char* target;
    bool shell;
    int status;
  } cases[] = {
      {"portal.example", "GET", "/alerts/123", true, 200},
      {"portal.example", "HEAD", "/alerts/123", true, 200},
      {"Portal.Example.", "GET", "/", true, 200},
      {"portal.example:443", "GET", "/teams/t1/members", true, 200},
      {"portal.example", "GET", "/favicon.svg", false, 200},
      // Routes keep their own answers; /v1 and /public are never pages.
      {"portal.example", "GET", "/healthz", false, 200},
      {"portal.example", "GET", "/v1/no/such/route", false, 404},
      {"portal.example", "GET", "/v1", false, 404},
      {"portal.example", "GET", "/public/x", false, 404},
      {"portal.example", "POST", "/alerts/123", false, 404},
      {"portal.example", "POST", "/v1/test/echo", false, 200},
      // Another host or port is not the portal's.
      {"portal.example:8443", "GET", "/alerts/123", false, 404},
      {"other.example", "GET", "/alerts/123", false, 404},
      {"localhost", "GET", "/", false, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.method + " " + c.target);
    vn::testing::Reply reply = ServeOn(c.host, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body == kShell, c.shell);  // the recorder keeps a HEAD body; the server drops it
    // Only the shell is expected to carry no-store, no-transform; neither other bundle files nor
    // route answers are.
    EXPECT_EQ(reply.header.Get("Cache-Control").value_or("") == "no-store, no-transform", c.shell);
    EXPECT_EQ(reply.header.Has("Content-Security-Policy"),
              c.shell || std::string(c.target) == "/favicon.svg");
  }
}

TEST_P(PortalFrontTest, StrictTransportOnlyOnASecurePortalHost) {
  Enable("https://portal.example", false);
  // portalFront sets the header before any routing choice. Route answers, 404s under /v1 and
  // /v1/web paths on the portal host therefore all carry it.
  for (const char* target : {"/alerts/1", "/healthz", "/v1/nothing", "/v1/web/session"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ServeOn("portal.example", "GET", target).header.Get("Strict-Transport-Security").value_or(""),
              "max-age=31536000");
    EXPECT_FALSE(ServeOn("elsewhere.example", "GET", target).header.Has("Strict-Transport-Security"));
  }
}

TEST_P(PortalFrontTest, DevelopmentOriginHasNoStrictTransport) {
  // An http origin with development cookies makes the portal insecure, so it gets no strict
  // transport, and the Host must carry the origin's explicit port 8391.
  Enable("http://127.0.0.1:8391", true);
  vn::testing::Reply reply = ServeOn("127.0.0.1:8391", "GET", "/alerts/123");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kShell);
  EXPECT_FALSE(reply.header.Has("Strict-Transport-Security"));
  // Port 80 is not the portal's port.
  EXPECT_EQ(ServeOn("127.0.0.1", "GET", "/alerts/123").status, 404);
}

TEST_P(PortalFrontTest, WebRoutesOnlyOnThePortalHost) {
  Enable("https://portal.example", false);
  vn::testing::Reply on = ServeOn("portal.example", "GET", "/v1/web/ping");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "ping");
  // Off the portal host, portalFront itself refuses every /v1/web path with the JSON not-found
  // body, so the registered ping route is never reached.
  for (const char* target : {"/v1/web/session", "/v1/web", "/v1/web/anything"}) {
    SCOPED_TRACE(target);
    vn::testing::Reply off = ServeOn("other.example", "GET", target);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, "{\"error\":\"not found\"}\n");
  }
  // /v1/webhooks is not a web route.
  EXPECT_EQ(ServeOn("other.example", "GET", "/v1/webhooks").body, "{\"error\":\"not found\"}\n");
}

TEST_P(PortalFrontTest, OffServesNoPortal) {
  // Build without EnablePortal leaves no portal record. onHost is then false for every host, so no
  // shell is served and /v1/web is refused everywhere.
  Build();
  EXPECT_EQ(server_->PortalOrigin(), "");
  EXPECT_EQ(ServeOn("localhost", "GET", "/alerts/123").status, 404);
  EXPECT_EQ(ServeOn("localhost", "GET", "/v1/web/session").status, 404);
}

TEST_P(PortalFrontTest, OriginIsReported) {
  Enable("https://portal.example", false);
  EXPECT_EQ(server_->PortalOrigin(), "https://portal.example");
}

// A case with a null name must give nullopt; otherwise both the name and the port must match.
// "host:" passes with the default port because empty port text counts as absent. "host:+1" fails
// on the sign, which is not a digit.
TEST(SplitHost, Cases) {
  struct Case {
    const char* authority;
    bool secure;
    const char* name;  // nullptr: fails
    int port;
  } cases[] = {
      {"Portal.Example", true, "portal.example", 443},
      {"portal.example.", true, "portal.example", 443},
      {"portal.example:8443", true, "portal.example", 8443},
      {"portal.example:8443.", false, "portal.example", 8443},
      {"localhost", false, "localhost", 80},
      {"[::1]:9000", false, "::1", 9000},
      {"[::1]", true, "::1", 443},
      {"[::1]x", true, nullptr, 0},
      {"[::1", true, nullptr, 0},
      {"::1", true, nullptr, 0},
      {"", true, nullptr, 0},
      {":80", true, nullptr, 0},
      {"host:0", true, nullptr, 0},
      {"host:65536", true, nullptr, 0},
      {"host:+1", true, nullptr, 0},
      {"host:", true, "host", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    std::optional<HostPort> got = splitHost(c.authority, c.secure);
    if (c.name == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace vn::server
