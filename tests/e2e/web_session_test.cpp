// Portal sessions on the real daemon: sign-up and login under /v1/web/ with
// the exact-origin check, the session and anti-forgery cookies, the
// anti-forgery header on unsafe cookie requests, refused cookies (forged,
// truncated, another host, another server secret) and the portal host rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every account in these tests uses this password, and the loopback test later checks that it
// never appears in the daemon's stderr.
constexpr char kPassword[] = "correct-horse";


// The Set-Cookie lines of a reply by cookie name.
std::map<std::string, std::string> SetCookies(const std::string& reply) {
  std::map<std::string, std::string> out;
  std::string head = ReplyHead(reply);
  // Each match must follow a CRLF, so the status line is never taken as a header, and icase
  // accepts the header name in any case. The name group stops at the first '=', and the value
  // group runs to the end of the line, so it includes the attributes.
  std::regex line("\r\nSet-Cookie: ([^=\r\n]+)=([^\r\n]*)", std::regex::icase);
  for (auto it = std::sregex_iterator(head.begin(), head.end(), line); it != std::sregex_iterator(); ++it) {
    // The map value is the whole "name=value; attributes" line, so the tests can regex-match the
    // attributes. A later Set-Cookie with the same name overwrites an earlier one.
    out[(*it)[1]] = (*it)[1].str() + "=" + (*it)[2].str();
  }
  return out;
}

std::string ValueOf(const std::string& cookie_line) {
  std::size_t eq = cookie_line.find('=');
  // Takes the text between the first '=' and the first ';'. For example, "vn_xsrf=ab12; Path=/"
  // gives eq=7 and ';' at 12, so the length is 12-7-1=4 and the result is "ab12". With no ';',
  // find returns npos, substr clamps, and the rest of the line is returned.
  return cookie_line.substr(eq + 1, cookie_line.find(';') - eq - 1);
}

// What a browser keeps for the portal.
struct Browser {
  // The raw cookie values only, without the cookie names; CookieHeader puts the names back.
  std::string session;
  std::string xsrf;
};

// Each test calls Start before anything else, because host_, origin_ and the cookie names that
// Send and the header helpers use are set only there.
class WebSessions : public DaemonTest<> {
 protected:
  // Starts the daemon with the portal at `origin` ("PORT" becomes the
  // daemon's port); development cookies for a plain-http origin. A restart
  // keeps the port.
  void Start(const std::string& origin) {
    // Reusing a nonzero port_ is what lets the older-secret test Stop and Start again and still
    // match the origin its browser already holds.
    const int port = port_ != 0 ? port_ : FreePort();
    origin_ = origin;
    std::size_t p = origin_.find("PORT");
    if (p != std::string::npos) origin_.replace(p, 4, std::to_string(port));
    std::vector<std::string> args = {"--data-dir", DataDir(), "--portal-origin", origin_};
    dev_ = origin_.starts_with("http://");
    if (dev_) args.push_back("--dev-insecure-cookies");
    host_ = origin_.substr(origin_.find("://") + 3);
    // Cookies with the __Host- prefix are accepted by browsers only when they are Secure with
    // Path=/. Plain-http development cookies therefore use the unprefixed names.
    session_cookie_ = dev_ ? "vn_session" : "__Host-vn_session";
    xsrf_cookie_ = dev_ ? "vn_xsrf" : "__Host-vn_xsrf";
    StartDaemonOn(port, std::move(args));
  }

  // The secret test edits control.db under this directory while the daemon is stopped.
  std::string DataDir() const { return tmp_.Str() + "/data"; }

  // One request on the portal host (or `host`), with `headers` lines.
  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& headers, const std::string& host = "") {
    // An empty host means the portal host; passing another host checks that the portal routes live
    // only there.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + (host.empty() ? host_ : host) + "\r\n" + headers;
    // Every non-GET request gets a Content-Length, so the empty-body logout POST sends
    // "Content-Length: 0". `headers` must already end each line in CRLF.
    if (!body.empty() || method != "GET") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return HttpExchange(port_, req + "\r\n" + body);
  }
  std::string OriginHeader() const { return "Origin: " + origin_ + "\r\n"; }
  std::string CookieHeader(const Browser& b) const {
    // This sends the cookies alone, without X-XSRF-Token or Origin; the tests use it for reads and
    // for unsafe requests that must be refused.
    return "Cookie: " + session_cookie_ + "=" + b.session + "; " + xsrf_cookie_ + "=" + b.xsrf + "\r\n";
  }
  // The cookies and the anti-forgery proof a portal page sends.
  std::string PortalHeaders(const Browser& b) const {
    // The header token copies the anti-forgery cookie value, and the Origin is the exact
    // configured origin.
    return CookieHeader(b) + "X-XSRF-Token: " + b.xsrf + "\r\n" + OriginHeader();
  }
  static std::string Creds(const std::string& email, bool remember) {
    // The JSON is built by concatenation without escaping, so callers pass plain addresses.
    return R"({"email":")" + email + R"(","password":")" + kPassword + R"(","remember":)" +
           (remember ? "true" : "false") + "}";
  }
  Browser BrowserOf(const std::string& reply) {
    std::map<std::string, std::string> set = SetCookies(reply);
    // EXPECT rather than ASSERT: if a cookie is missing, the failure is recorded, operator[]
    // inserts an empty line, and ValueOf returns "".
    EXPECT_EQ(set.count(session_cookie_), 1u) << reply;
    EXPECT_EQ(set.count(xsrf_cookie_), 1u) << reply;
    return Browser{ValueOf(set[session_cookie_]), ValueOf(set[xsrf_cookie_])};
  }

  testing::TempDir tmp_;
  std::string origin_;
  std::string host_;
  bool dev_ = false;
  std::string session_cookie_;
  std::string xsrf_cookie_;
};

// Walks the whole plain-http flow: signup, exact-origin login, anti-forgery on writes, refused
// cookies, the host rule, the app shell, logout, and what stderr leaks.
TEST_F(WebSessions, LoopbackDevelopmentPortal) {
  Start("http://127.0.0.1:PORT");

  // The mixed-case email is stored lowercased, as the body check below shows.
  std::string signup = Send("POST", "/v1/web/signup", Creds("Ann@Example.com", false), OriginHeader());
  ASSERT_THAT(signup, StartsWith("HTTP/1.1 201")) << signup;
  EXPECT_TRUE(std::regex_match(
      ReplyBody(signup),
      std::regex(R"(\{"account":\{"id":"[0-9a-f]{24}","email":"ann@example.com"\},"memberships":\[\]\}\n)")))
      << signup;
  std::map<std::string, std::string> set = SetCookies(signup);
  // With remember false there is no Max-Age, so the cookie lasts only for the browser session.
  // Compare the remembered login below.
  EXPECT_TRUE(std::regex_match(set["vn_session"], std::regex("vn_session=vns_[0-9a-f]{48}; Path=/; HttpOnly; SameSite=Strict")))
      << set["vn_session"];
  EXPECT_TRUE(std::regex_match(set["vn_xsrf"], std::regex("vn_xsrf=[0-9a-f]{64}; Path=/; SameSite=Strict")))
      << set["vn_xsrf"];

  // The origin must be exact: a trailing "/", another case, another port.
  for (const std::string& origin :
       {origin_ + "/", std::string("http://127.0.0.1"), "HTTP://127.0.0.1:" + std::to_string(port_),
        "http://localhost:" + std::to_string(port_), "http://127.0.0.1:" + std::to_string(port_ + 1)}) {
    SCOPED_TRACE(origin);
    // Each near-miss origin gets 403 and sets no cookies.
    std::string refused = Send("POST", "/v1/web/login", Creds("ann@example.com", true), "Origin: " + origin + "\r\n");
    EXPECT_THAT(refused, StartsWith("HTTP/1.1 403"));
    EXPECT_EQ(ReplyBody(refused), "{\"error\":\"csrf check failed\"}\n");
    EXPECT_THAT(ReplyHead(refused), Not(HasSubstr("Set-Cookie")));
  }

  std::string login = Send("POST", "/v1/web/login", Creds("ann@example.com", true), OriginHeader());
  ASSERT_THAT(login, StartsWith("HTTP/1.1 200")) << login;
  set = SetCookies(login);
  // 604800 is 7 × 24 × 3600 seconds, which is seven days, for a remembered login.
  EXPECT_THAT(set["vn_session"], HasSubstr("; Max-Age=604800;"));
  EXPECT_THAT(set["vn_xsrf"], HasSubstr("; Max-Age=604800;"));
  Browser b = BrowserOf(login);

  // A state-changing cookie request needs the anti-forgery header.
  std::string profile = R"({"display_name":"Ann"})";
  // Cookies plus the exact Origin, but no X-XSRF-Token.
  std::string bare = Send("PUT", "/v1/account/profile", profile, CookieHeader(b) + OriginHeader());
  EXPECT_THAT(bare, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(bare), "{\"error\":\"csrf check failed\"}\n");
  // The token is present, but the scheme is uppercase, so the exact origin comparison still
  // refuses it.
  std::string other_case = Send("PUT", "/v1/account/profile", profile,
                                CookieHeader(b) + "X-XSRF-Token: " + b.xsrf + "\r\nOrigin: HTTP://127.0.0.1:" +
                                    std::to_string(port_) + "\r\n");
  EXPECT_THAT(other_case, StartsWith("HTTP/1.1 403"));
  std::string done = Send("PUT", "/v1/account/profile", profile, PortalHeaders(b));
  EXPECT_THAT(done, StartsWith("HTTP/1.1 200")) << done;
  EXPECT_THAT(ReplyBody(done), HasSubstr("\"display_name\":\"Ann\""));
  // A read needs neither.
  EXPECT_THAT(Send("GET", "/v1/me", "", CookieHeader(b)), StartsWith("HTTP/1.1 200"));

  // Forged and truncated cookies are refused, and the session route clears
  // them.
  for (const std::string& token : {b.session.substr(0, 30), b.session + "a", "vns_" + std::string(48, 'f')}) {
    // The tokens are a 30-character prefix, the real token plus one character, and a well-formed
    // token full of 'f's.
    SCOPED_TRACE(token);
    Browser forged{token, b.xsrf};
    std::string me = Send("GET", "/v1/me", "", CookieHeader(forged));
    EXPECT_THAT(me, StartsWith("HTTP/1.1 401"));
    EXPECT_EQ(ReplyBody(me), "{\"error\":\"invalid or expired session\"}\n");
    std::string session = Send("GET", "/v1/web/session", "", CookieHeader(forged));
    EXPECT_THAT(session, StartsWith("HTTP/1.1 401"));
    // Max-Age=0 tells the browser to drop the bad session cookie.
    EXPECT_THAT(SetCookies(session)["vn_session"], HasSubstr("Max-Age=0"));
  }

  // The portal's routes live only on the portal host.
  std::string elsewhere = Send("GET", "/v1/web/session", "", CookieHeader(b), "localhost:" + std::to_string(port_));
  EXPECT_THAT(elsewhere, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(elsewhere), "{\"error\":\"not found\"}\n");
  // And a deep link there is the shell, a missing asset a 404.
  std::string page = Send("GET", "/alerts/123", "", "");
  EXPECT_THAT(page, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ReplyBody(page), HasSubstr("<div id=\"app\">"));
  EXPECT_THAT(ReplyHead(page), HasSubstr("\r\nContent-Security-Policy: default-src 'self';"));
  EXPECT_THAT(Send("GET", "/assets/index-00000000.js", "", ""), StartsWith("HTTP/1.1 404"));

  std::string out = Send("POST", "/v1/web/logout", "", PortalHeaders(b));
  EXPECT_THAT(out, StartsWith("HTTP/1.1 204"));
  // The same cookie fails after logout, so logout ends the session itself and not only the
  // browser's copy.
  EXPECT_THAT(Send("GET", "/v1/me", "", CookieHeader(b)), StartsWith("HTTP/1.1 401"));

  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr(b.session)));
}

TEST_F(WebSessions, SecureOriginBehindAProxy) {
  // The daemon speaks plain HTTP to the proxy in front of it; the portal's
  // origin arrives as the Host header.
  Start("https://portal.test");
  // A signup with remember true, so the first cookies already carry Max-Age.
  std::string login_first = Send("POST", "/v1/web/signup", Creds("bo@example.com", true), OriginHeader());
  ASSERT_THAT(login_first, StartsWith("HTTP/1.1 201")) << login_first;
  std::map<std::string, std::string> set = SetCookies(login_first);
  EXPECT_TRUE(std::regex_match(set["__Host-vn_session"], std::regex("__Host-vn_session=vns_[0-9a-f]{48}; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict")))
      << set["__Host-vn_session"];
  EXPECT_TRUE(std::regex_match(set["__Host-vn_xsrf"], std::regex("__Host-vn_xsrf=[0-9a-f]{64}; Path=/; Max-Age=604800; Secure; SameSite=Strict")))
      << set["__Host-vn_xsrf"];
  // 31536000 seconds is 365 days; this header is sent only for the https origin here.
  EXPECT_THAT(ReplyHead(login_first), HasSubstr("\r\nStrict-Transport-Security: max-age=31536000\r\n"));
  Browser b = BrowserOf(login_first);

  std::string session = Send("GET", "/v1/web/session", "", CookieHeader(b));
  EXPECT_THAT(session, StartsWith("HTTP/1.1 200")) << session;
  EXPECT_THAT(ReplyBody(session), HasSubstr("\"email\":\"bo@example.com\""));
  // A Host with an added port differs from host_ "portal.test", so the portal route is not found.
  EXPECT_THAT(Send("GET", "/v1/web/session", "", CookieHeader(b), "portal.test:8443"), StartsWith("HTTP/1.1 404"));
  // An explicit :443 in the Origin is not the exact configured string, so it is refused.
  EXPECT_THAT(Send("POST", "/v1/web/login", Creds("bo@example.com", false), "Origin: https://portal.test:443\r\n"),
              StartsWith("HTTP/1.1 403"));
  // Logout is an unsafe cookie request, so it needs the anti-forgery header like any other.
  EXPECT_THAT(Send("POST", "/v1/web/logout", "", CookieHeader(b) + OriginHeader()), StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(Send("POST", "/v1/web/logout", "", PortalHeaders(b)), StartsWith("HTTP/1.1 204"));
}

TEST_F(WebSessions, AnAntiForgeryTokenOfAnOlderServerSecretIsRefused) {
  Start("http://127.0.0.1:PORT");
  std::string signup = Send("POST", "/v1/web/signup", Creds("cy@example.com", true), OriginHeader());
  ASSERT_THAT(signup, StartsWith("HTTP/1.1 201")) << signup;
  Browser b = BrowserOf(signup);
  // The daemon is stopped before control.db is edited. The row named web_xsrf_hmac then gets a
  // different 64-character value, and Start reuses the port.
  Stop();
  ASSERT_TRUE(SqliteExec(DataDir() + "/control.db",
                         "UPDATE server_secrets SET secret = '" + std::string(64, '7') + "' WHERE name = 'web_xsrf_hmac'"));
  Start("http://127.0.0.1:PORT");

  std::string profile = R"({"display_name":"Cy"})";
  std::string stale = Send("PUT", "/v1/account/profile", profile, PortalHeaders(b));
  EXPECT_THAT(stale, StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(ReplyBody(stale), "{\"error\":\"csrf check failed\"}\n");
  // The session still stands; reading it hands out the token of the new
  // secret.
  std::string session = Send("GET", "/v1/web/session", "", CookieHeader(b));
  ASSERT_THAT(session, StartsWith("HTTP/1.1 200")) << session;
  // Keeps the old session and takes the anti-forgery value from the vn_xsrf cookie that the
  // session read set.
  Browser renewed{b.session, ValueOf(SetCookies(session)["vn_xsrf"])};
  EXPECT_NE(renewed.xsrf, b.xsrf);
  EXPECT_THAT(Send("PUT", "/v1/account/profile", profile, PortalHeaders(renewed)), StartsWith("HTTP/1.1 200"));
}

}  // namespace
}  // namespace vn::e2e
