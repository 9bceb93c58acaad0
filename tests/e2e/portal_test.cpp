// The portal front of the real daemon: with --portal-origin, page addresses
// on the portal's host get the embedded single-page application's shell
// with its cache and security headers; assets are served from the bundle
// (a missing one is a 404, not the shell); other hosts are not served by
// the front.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact Content-Security-Policy the shell must carry; it is compared whole, so any change to
// the daemon's policy has to be made here too.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'; require-trusted-types-for 'script'";

// A raw HTTP reply that Request splits into status, header block and body.
struct Reply {
  // Stays 0 when the reply is 12 bytes or shorter, too short to hold a status code.
  int status = 0;
  // The status line and headers, up to and including the CRLF that ends the last header, so every
  // header line, the last one included, is followed by "\r\n".
  std::string head;
  std::string body;

  // The first header field named `name` (any case), without its leading
  // spaces.
  std::optional<std::string> Get(const std::string& name) const {
    // Only the lowercased copy is searched. Lowercasing keeps the length, so the offsets found
    // here index the original head, and the value keeps its own case.
    std::string lower_head = head;
    std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The leading "\r\n" anchors the match at the start of a header line. A search for "Type"
    // therefore cannot hit inside "Content-Type:", and the status line is never matched. For
    // example, "Cache-Control" becomes "\r\ncache-control:".
    std::string key = "\r\n" + name + ":";
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = lower_head.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + key.size();
    // The head ends in "\r\n", so even the last header's value has an end to find.
    std::size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    // Strips only leading spaces; tabs and trailing whitespace stay. A value made only of spaces
    // comes out empty, because erase(0, npos) removes everything.
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }
};

class PortalFront : public DaemonTest<> {
 protected:
  void Start(std::vector<std::string> portal_args) {
    const int port = FreePort();
    std::vector<std::string> args = {"--data-dir", tmp_.Str() + "/data"};
    for (auto& a : portal_args) {
      std::size_t p = a.find("PORT");
      if (p != std::string::npos) a.replace(p, 4, std::to_string(port));
      args.push_back(a);
    }
    StartDaemonOn(port, std::move(args));
  }

  // Sends a minimal HTTP/1.1 request whose only header is Host, the header these tests vary. HEAD
  // is flagged to the exchange because a HEAD reply's Content-Length describes a body that never
  // comes.
  Reply Request(const std::string& method, const std::string& target, const std::string& host) {
    std::string raw = HttpExchange(port_, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                   method == "HEAD");
    Reply r;
    // The blank line separates headers from body; head keeps the final header's CRLF so that Get
    // can find where that header's value ends.
    std::size_t split = raw.find("\r\n\r\n");
    r.head = raw.substr(0, split + 2);
    r.body = split == std::string::npos ? "" : raw.substr(split + 4);
    // In "HTTP/1.1 200 OK", bytes 0 to 8 are "HTTP/1.1 ", so bytes 9 to 11 hold the code, here
    // "200".
    if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
    return r;
  }

  // Holds the daemon's data directory for the fixture's lifetime.
  testing::TempDir tmp_;
};

TEST_F(PortalFront, SecureOriginServesTheShellAndAssetsOnThePortalHost) {
  Start({"--portal-origin", "https://portal.test"});

  // A bare host with no port matches the https origin, and any page path such as /alerts/123 gets
  // the shell.
  Reply shell = Request("GET", "/alerts/123", "portal.test");
  ASSERT_EQ(shell.status, 200) << shell.head << shell.body;
  EXPECT_THAT(shell.body, StartsWith("<!doctype html>"));
  EXPECT_THAT(shell.body, HasSubstr("<div id=\"app\">"));
  EXPECT_EQ(shell.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(shell.Get("Cache-Control"), "no-store, no-transform");
  EXPECT_EQ(shell.Get("Content-Security-Policy"), kCSP);
  EXPECT_EQ(shell.Get("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(shell.Get("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(shell.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(shell.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shell.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), notifications=()");
  // HSTS appears because the origin is https; the loopback http test expects it to be absent.
  EXPECT_EQ(shell.Get("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(shell.Get("Last-Modified"), std::nullopt);

  // The script the shell loads is in the bundle, cached for good.
  std::smatch m;
  // The script's path is read from the shell instead of being fixed here, so the test follows
  // whatever name the bundle gives the script.
  ASSERT_TRUE(std::regex_search(shell.body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) << shell.body;
  Reply script = Request("GET", m[1], "portal.test");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Get("Content-Type"), "text/javascript; charset=utf-8");
  // The bundled script is cached for a year and marked immutable, while the favicon at its fixed
  // path is only revalidated (no-cache).
  EXPECT_EQ(script.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(script.body.empty());

  Reply icon = Request("GET", "/favicon.svg", "portal.test");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(icon.Get("Content-Type"), "image/svg+xml");

  // A missing asset is a 404, not the shell.
  Reply missing = Request("GET", "/assets/index-00000000.js", "portal.test");
  // A missing path under /assets/ gets a plain-text 404 with no-store, unlike page paths, which
  // all get the shell.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found\n");
  EXPECT_EQ(missing.Get("Cache-Control"), "no-store");

  // ".." never leaves the bundle.
  EXPECT_EQ(Request("GET", "/assets/../../../etc/passwd", "portal.test").body, shell.body);

  // API paths keep the API's answers on the portal host.
  Reply api = Request("GET", "/v1/no/such/route", "portal.test");
  // The API's JSON 404 is returned, not the shell.
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "{\"error\":\"not found\"}\n");
  // The API's replies on the portal host carry HSTS as well.
  EXPECT_EQ(api.Get("Strict-Transport-Security"), "max-age=31536000");
  // Only GET (and HEAD, as the loopback test shows) gets the shell; a POST to a page path is a
  // 404.
  EXPECT_EQ(Request("POST", "/alerts/123", "portal.test").status, 404);

  Reply health = Request("GET", "/healthz", "portal.test");
  EXPECT_EQ(health.status, 200);
  // /healthz reports the configured origin. The test without an origin checks that the key is
  // absent.
  EXPECT_THAT(health.body, HasSubstr("\"portal_origin\":\"https://portal.test\""));
}

TEST_F(PortalFront, OtherHostsAreNotServedByTheFront) {
  Start({"--portal-origin", "https://portal.test"});
  // "portal.test:8443" has the right host but a port that the https origin lacks, so it is treated
  // like a foreign host.
  for (const char* host : {"localhost", "portal.test:8443", "other.test"}) {
    SCOPED_TRACE(host);
    Reply page = Request("GET", "/alerts/123", host);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.body, "{\"error\":\"not found\"}\n");
    // Hosts off the portal get neither HSTS nor the CSP.
    EXPECT_EQ(page.Get("Strict-Transport-Security"), std::nullopt);
    EXPECT_EQ(page.Get("Content-Security-Policy"), std::nullopt);
    Reply web = Request("GET", "/v1/web/session", host);
    EXPECT_EQ(web.status, 404);
    EXPECT_EQ(web.body, "{\"error\":\"not found\"}\n");
  }
}

TEST_F(PortalFront, LoopbackDevelopmentOrigin) {
  // PORT becomes the daemon's own port, so the Host header below has to carry that same port to
  // match the origin.
  Start({"--portal-origin", "http://127.0.0.1:PORT", "--dev-insecure-cookies"});
  Reply shell = Request("GET", "/alerts/123", "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(shell.status, 200);
  EXPECT_THAT(shell.body, HasSubstr("<div id=\"app\">"));
  EXPECT_EQ(shell.Get("Cache-Control"), "no-store, no-transform");
  EXPECT_EQ(shell.Get("Strict-Transport-Security"), std::nullopt);
  Reply head = Request("HEAD", "/alerts/123", "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD answers with the GET's headers and no body, and its Content-Length equals the GET body's
  // size.
  EXPECT_EQ(head.Get("Content-Length"), std::to_string(shell.body.size()));
}

TEST_F(PortalFront, WithoutAnOriginNoPortalIsServed) {
  Start({});
  Reply page = Request("GET", "/alerts/123", "localhost");
  EXPECT_EQ(page.status, 404);
  // Without --portal-origin the health body leaves the portal_origin key out entirely.
  EXPECT_THAT(Request("GET", "/healthz", "localhost").body, ::testing::Not(HasSubstr("portal_origin")));
}

}  // namespace
}  // namespace vn::e2e
