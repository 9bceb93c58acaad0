// Portal sessions through the whole handler: the /v1/web routes, the cookie
// forms of the session and data wrappers, the anti-forgery rule, the touch
// spacing, rotation, the parked-poll bound and storage failures.
#include "server/web_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/signal.h"
#include "control/roles.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "obs/server_metrics.h"
#include "portal/bundle.h"
#include "server/auth_test_fixture.h"
#include "server/csrf.h"
#include "server/portal_config.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace web_session_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The portal's exact origin; the origin cases below differ from it only by case, port, scheme or a
// trailing slash, and each one is refused.
constexpr char kOrigin[] = "https://portal.example";
constexpr char kHost[] = "portal.example";
// The __Host- names expected outside development mode; the development test below expects the bare
// names vn_session and vn_xsrf instead.
constexpr char kSession[] = "__Host-vn_session";
constexpr char kXSRF[] = "__Host-vn_xsrf";
// Also searched for in captured logs, which must not contain it.
constexpr char kPassword[] = "correct-horse";

// The exact body an error reply is expected to carry: one JSON error field and a trailing newline;
// the message goes in unescaped, so callers pass plain text.
std::string ErrorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// What a browser holds for the portal.
struct Browser {
  std::string session;
  // The anti-forgery cookie value, which Send also echoes in X-XSRF-Token unless told not to.
  std::string xsrf;
};

// The Set-Cookie lines of a reply by cookie name.
std::map<std::string, std::string> SetCookies(const vn::testing::Reply& reply) {
  std::map<std::string, std::string> out;
  for (std::string_view line : reply.header.Values("Set-Cookie")) {
    // Keys on the text before the first '='; emplace keeps the first line for a name, so a reply
    // setting one cookie twice shows only its first line.
    out.emplace(std::string(line.substr(0, line.find('='))), std::string(line));
  }
  return out;
}

// The value a Set-Cookie line sets.
std::string ValueOf(const std::string& line) {
  std::size_t eq = line.find('=');
  // Takes the text between the first '=' and the first ';': for "a=xyz; Path=/" eq is 1 and ';' is
  // at 5, so substr(2, 3) gives "xyz"; with no ';' the rest of the line is taken.
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

class WebSessionTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (IsSkipped()) return;
    // Turns the portal on for kOrigin outside development mode, which is what gives the cookies
    // their __Host- names and Secure in the tests below.
    EnablePortal(kOrigin, false);
  }

  // Installs the portal with a one-file bundle; tests that replace server_ call it again on the
  // new server.
  void EnablePortal(const std::string& origin, bool dev) {
    server_->EnablePortal(PortalConfig{origin, dev},
                          portal::Bundle(portal::Bundle::Files{{"index.html", "<!doctype html>"}}));
  }

  // The fixture clock in Unix seconds; the session helpers below take this value, so advancing
  // clock_ drives idle expiry and the touch spacing.
  std::int64_t Now() const { return base::UnixSeconds(clock_.Now()); }

  // A web session of `account` made directly (no bcrypt), as the browser
  // holds it.
  Browser Session(const std::string& account, bool persistent = false) {
    std::string token = control_->CreateWebSession(account, persistent, Now());
    // Skips login entirely: the row is created directly, and the xsrf value is derived as the
    // server derives it, from the current key and the token's digest.
    return Browser{token, xsrfToken(control_->XSRFKey(Now()), hashSessionToken(token))};
  }

  // A request on `host` carrying the browser's session cookie (when given),
  // its anti-forgery header and the portal's origin (unless the test names
  // its own headers for them).
  struct Options {
    const Browser* browser = nullptr;
    bool xsrf_header = true;
    // nullopt sends no Origin header at all, while an empty string sends an empty one; both are
    // refused on unsafe requests.
    std::optional<std::string> origin = std::string(kOrigin);
    // The cookie counts only when this matches the portal's host.
    std::string host = kHost;
    std::vector<std::pair<std::string, std::string>> headers = {};
    // A non-empty body also sets Content-Length; an empty one is sent without it.
    std::string body = "";
  };
  vn::testing::Reply Send(const std::string& method, const std::string& target, const Options& o) {
    http::Request r = NewRequest(method, target, "");
    r.SetHost(o.host);
    r.SetRemote("127.0.0.1", 40000);
    if (o.browser != nullptr) {
      // Both cookies go in one Cookie header, so a request still carries the xsrf cookie when
      // xsrf_header is false.
      r.MutableHeader().Add("Cookie", std::string(kSession) + "=" + o.browser->session + "; " + kXSRF + "=" +
                                          o.browser->xsrf);
      if (o.xsrf_header) r.MutableHeader().Add("X-XSRF-Token", o.browser->xsrf);
    }
    if (o.origin) r.MutableHeader().Add("Origin", *o.origin);
    // Extra headers go after the defaults, so a test can add Authorization or X-Vigilnest-Tenant
    // beside the cookie.
    for (const auto& [name, value] : o.headers) r.MutableHeader().Add(name, value);
    if (!o.body.empty()) r.SetContentLength(o.body.size());
    r.SetBody(o.body);
    return Call(r);
  }
  vn::testing::Reply Get(const std::string& target, const Browser& b) { return Send("GET", target, {.browser = &b}); }

  // JSON body for login and signup; remember asks for a persistent session, seen in the replies as
  // Max-Age=604800 on both cookies.
  static std::string Creds(const std::string& email, const std::string& password, bool remember) {
    return base::EncodeJSON(base::JsonValue::Object({{"email", base::JsonValue::String(email)},
                                                     {"password", base::JsonValue::String(password)},
                                                     {"remember", base::JsonValue::Bool(remember)}}));
  }

  // The browser a successful /v1/web answer leaves behind.
  static Browser BrowserOf(const vn::testing::Reply& reply) {
    std::map<std::string, std::string> set = SetCookies(reply);
    EXPECT_EQ(set.count(kSession), 1u) << reply.body;
    EXPECT_EQ(set.count(kXSRF), 1u) << reply.body;
    // A missing cookie fails the test without stopping it; operator[] then adds an empty line,
    // which ValueOf reads as an empty value.
    return Browser{ValueOf(set[kSession]), ValueOf(set[kXSRF])};
  }

  std::int64_t WebSessions() {
    // Counts only rows of kind 'web', so tests can tell that replaced browser sessions are deleted
    // and not just left behind.
    return control_->DB().QueryRow("SELECT COUNT(*) FROM sessions WHERE kind = 'web'").Int(0);
  }
};
VN_INSTANTIATE_ENGINES(WebSessionTest);

TEST_P(WebSessionTest, SignupAndLoginOpenABrowserSessionWithBothCookies) {
  vn::testing::Reply signup =
      Send("POST", "/v1/web/signup", {.body = Creds("New@Example.com", kPassword, false)});
  ASSERT_EQ(signup.status, 201) << signup.body;
  EXPECT_TRUE(std::regex_match(signup.body, std::regex(R"(\{"account":\{"id":"[0-9a-f]{24}","email":"new@example.com"\},"memberships":\[\]\}\n)")))
      << signup.body;
  std::map<std::string, std::string> set = SetCookies(signup);
  // Exactly two Set-Cookie lines: the session cookie and the anti-forgery cookie.
  ASSERT_EQ(set.size(), 2u);
  // Not remembered: no Max-Age, so the browser drops them when it closes.
  EXPECT_TRUE(std::regex_match(set[kSession], std::regex("__Host-vn_session=vns_[0-9a-f]{48}; Path=/; HttpOnly; Secure; SameSite=Strict")))
      << set[kSession];
  // No HttpOnly here, so the portal's scripts can read the value and echo it; 64 hex digits.
  EXPECT_TRUE(std::regex_match(set[kXSRF], std::regex("__Host-vn_xsrf=[0-9a-f]{64}; Path=/; Secure; SameSite=Strict")))
      << set[kXSRF];
  Browser b = BrowserOf(signup);
  // Ties the cookie to the session: it must equal what Session() derives from the token's digest.
  EXPECT_EQ(b.xsrf, xsrfToken(control_->XSRFKey(Now()), hashSessionToken(b.session)));
  EXPECT_THAT(signup.body, Not(HasSubstr("vns_"))) << "the token travels only in the cookie";

  // The lowercase address logs in to the account signed up in mixed case; remember=true makes both
  // cookies persistent.
  vn::testing::Reply login = Send("POST", "/v1/web/login", {.body = Creds("new@example.com", kPassword, true)});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.body, signup.body);
  set = SetCookies(login);
  // 604800 seconds is 7 × 86400, the idle life of a remembered session.
  EXPECT_THAT(set[kSession], HasSubstr("; Max-Age=604800; HttpOnly; Secure"));
  EXPECT_THAT(set[kXSRF], HasSubstr("; Max-Age=604800; Secure"));
  EXPECT_THAT(set[kXSRF], Not(HasSubstr("HttpOnly")));

  Browser remembered = BrowserOf(login);
  vn::testing::Reply me = Get("/v1/me", remembered);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body, signup.body);
  // The session route answers with the same account body as /v1/me and sets the xsrf cookie again.
  vn::testing::Reply session = Get("/v1/web/session", remembered);
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, signup.body);
  EXPECT_THAT(SetCookies(session)[kXSRF], HasSubstr("; Max-Age=604800;")) << "set again with the persistence";
  EXPECT_EQ(SetCookies(session).count(kSession), 0u);
}

TEST_P(WebSessionTest, PublicRoutesRefuseAnyOtherOriginBeforeAnyLimiter) {
  control_->CreateAccount("a@example.com", kPassword, 1);
  // Each variant differs from kOrigin in one way (trailing slash, case, explicit port, default
  // port, scheme) or is absent or empty.
  for (std::optional<std::string> origin :
       std::vector<std::optional<std::string>>{std::string(kOrigin) + "/", "https://Portal.example",
                                               "https://portal.example:8443", "https://portal.example:443",
                                               "http://portal.example", std::nullopt, ""}) {
    SCOPED_TRACE(origin.value_or("(none)"));
    // The origin check runs before the login limiter, so these wrong-password tries never count
    // against the address.
    for (const char* route : {"/v1/web/login", "/v1/web/signup", "/v1/web/signup/verify"}) {
      vn::testing::Reply reply =
          Send("POST", route, {.origin = origin, .body = Creds("a@example.com", "wrong-password", false)});
      EXPECT_EQ(reply.status, 403) << route;
      EXPECT_EQ(reply.body, ErrorBody("csrf check failed"));
      // A refusal sets no cookie.
      EXPECT_FALSE(reply.header.Has("Set-Cookie"));
    }
  }
  // Dozens of refused attempts charged nothing: the address still logs in.
  EXPECT_EQ(Send("POST", "/v1/web/login", {.body = Creds("a@example.com", kPassword, false)}).status, 200);
}

TEST_P(WebSessionTest, LoginOutsideTheFieldRulesChargesNoLimiter) {
  control_->CreateAccount("a@example.com", kPassword, 1);
  // Passwords outside the field rules (7 bytes, empty, 73 bytes), six tries each: all get the same
  // 401 as a wrong password, and the right password still works afterwards.
  for (const std::string& password : {std::string("7-bytes"), std::string(), std::string(73, 'x')}) {
    for (int i = 0; i < 6; ++i) {
      vn::testing::Reply reply = Send("POST", "/v1/web/login", {.body = Creds("a@example.com", password, false)});
      ASSERT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, ErrorBody("invalid email or password"));
    }
  }
  EXPECT_EQ(Send("POST", "/v1/web/login", {.body = Creds("a@example.com", kPassword, false)}).status, 200);
  // A truncated body is reported as malformed JSON, not as bad credentials.
  EXPECT_EQ(Send("POST", "/v1/web/login", {.body = "{\"email\":"}).body, ErrorBody("malformed JSON body"));
  // Verification is off in this setup, so the verify route refuses even an empty object.
  EXPECT_EQ(Send("POST", "/v1/web/signup/verify", {.body = "{}"}).body,
            ErrorBody("email verification is not enabled"));
  // Of all these attempts only the one successful login made a web session.
  EXPECT_EQ(WebSessions(), 1);
}

TEST_P(WebSessionTest, UnsafeCookieRequestsNeedTheTokenAndTheExactOrigin) {
  Browser b = Session(owner_);
  const std::string body = "{\"display_name\":\"Ann\"}";
  Browser older_key = b;
  // Same session, but the xsrf value is made with a different 32-byte key, so the key is the only
  // thing wrong.
  older_key.xsrf = xsrfToken(std::string(32, 'k'), hashSessionToken(b.session));
  struct Case {
    const char* name;
    Options o;
    int status;
  } cases[] = {
      {"no header", {.browser = &b, .xsrf_header = false, .body = body}, 403},
      {"token of another key", {.browser = &older_key, .body = body}, 403},
      {"origin in upper case", {.browser = &b, .origin = "https://PORTAL.example", .body = body}, 403},
      {"origin with a port", {.browser = &b, .origin = "https://portal.example:443", .body = body}, 403},
      {"no origin", {.browser = &b, .origin = std::nullopt, .body = body}, 403},
      {"everything right", {.browser = &b, .body = body}, 200},
  };
  // Each case breaks one rule on an unsafe PUT; only the last, with token header and exact origin,
  // is let through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Send("PUT", "/v1/account/profile", c.o);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, ErrorBody("csrf check failed"));
    }
  }
  // A GET needs neither.
  EXPECT_EQ(Send("GET", "/v1/me", {.browser = &b, .xsrf_header = false, .origin = std::nullopt}).status, 200);
}

TEST_P(WebSessionTest, ForgedTruncatedAndEndedCookiesAreRefused) {
  Browser live = Session(owner_);
  // Near misses of a live token: one character short, one extra, well-formed but unknown, non-hex,
  // overlong, and raw high bytes; the xsrf value stays the live one, so only the token is wrong.
  std::vector<std::string> bad = {
      live.session.substr(0, live.session.size() - 1),
      live.session + "0",
      "vns_" + std::string(48, '0'),
      "vns_" + std::string(48, 'G'),
      std::string(200, 'x'),
      "vns_\xff\xfe",
  };
  for (const std::string& token : bad) {
    SCOPED_TRACE(token);
    Browser forged{token, live.xsrf};
    vn::testing::Reply me = Get("/v1/me", forged);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.body, ErrorBody("invalid or expired session"));
    // /v1/me refuses without touching the browser's cookies.
    EXPECT_FALSE(me.header.Has("Set-Cookie"));
    // The portal's own routes also tell the browser to forget the cookies.
    vn::testing::Reply session = Get("/v1/web/session", forged);
    EXPECT_EQ(session.status, 401);
    std::map<std::string, std::string> set = SetCookies(session);
    // An empty value with Max-Age=0 clears each cookie; the other attributes match those it was
    // set with, HttpOnly only on the session cookie.
    EXPECT_EQ(set[kSession], "__Host-vn_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(set[kXSRF], "__Host-vn_xsrf=; Path=/; Max-Age=0; Secure; SameSite=Strict");
  }
  // Idle for seven days: ended.
  clock_.Advance(std::chrono::hours(24 * 7));
  // Exactly 7 × 24 hours without a request ends even the live session.
  EXPECT_EQ(Get("/v1/web/session", live).body, ErrorBody("invalid or expired session"));
}

TEST_P(WebSessionTest, TheCookieCountsOnlyOnThePortalHostAndWithoutAuthorization) {
  Browser b = Session(owner_);
  // A different port counts as another host: the cookie is ignored and the request is refused as
  // carrying no credential.
  vn::testing::Reply elsewhere = Send("GET", "/v1/me", {.browser = &b, .host = "portal.example:8443"});
  EXPECT_EQ(elsewhere.status, 401);
  EXPECT_EQ(elsewhere.body, ErrorBody("missing or invalid session token"));
  // Host matching ignores case and a trailing dot.
  EXPECT_EQ(Send("GET", "/v1/me", {.browser = &b, .host = "Portal.Example."}).status, 200);

  // With an Authorization header the header alone judges the request.
  std::string bearer = control_->CreateSession(NewAccount("other"), Now());
  // Bearer and cookie together: the bearer's account answers, so the cookie is not consulted.
  vn::testing::Reply both = Send("GET", "/v1/me", {.browser = &b, .headers = {Bearer(bearer)}});
  EXPECT_EQ(both.status, 200);
  EXPECT_THAT(both.body, HasSubstr("other@example.com"));
  // A bad Authorization header is refused although the cookie is valid.
  EXPECT_EQ(Send("GET", "/v1/me", {.browser = &b, .headers = {{"Authorization", "Bearer nope"}}}).status, 401);
}

TEST_P(WebSessionTest, LogoutEndsOnlyACookieSession) {
  std::string bearer = control_->CreateSession(owner_, Now());
  // The web logout takes only a cookie session; a bearer token is refused and its session left in
  // place.
  vn::testing::Reply refused = Send("POST", "/v1/web/logout", {.headers = {Bearer(bearer)}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, ErrorBody("missing or invalid session cookie"));
  EXPECT_TRUE(control_->SessionAccount(bearer, Now())) << "nothing deleted";
  EXPECT_EQ(Send("GET", "/v1/web/session", {.headers = {Bearer(bearer)}}).body,
            ErrorBody("missing or invalid session cookie"));

  Browser b = Session(owner_);
  // Logout is unsafe, so without the X-XSRF-Token header it is refused.
  EXPECT_EQ(Send("POST", "/v1/web/logout", {.browser = &b, .xsrf_header = false}).status, 403);
  vn::testing::Reply out = Send("POST", "/v1/web/logout", {.browser = &b});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_THAT(SetCookies(out)[kSession], HasSubstr("Max-Age=0"));
  EXPECT_THAT(SetCookies(out)[kXSRF], HasSubstr("Max-Age=0"));
  EXPECT_EQ(Get("/v1/me", b).status, 401);

  // The API's logout ends a cookie session too, and clears its cookies.
  Browser c = Session(owner_);
  // /v1/logout accepts a cookie session as well.
  vn::testing::Reply api = Send("POST", "/v1/logout", {.browser = &c});
  EXPECT_EQ(api.status, 204);
  EXPECT_THAT(SetCookies(api)[kSession], HasSubstr("Max-Age=0"));
  EXPECT_EQ(Get("/v1/me", c).status, 401);
  // The bearer session from the start survives both logouts.
  EXPECT_TRUE(control_->SessionAccount(bearer, Now()));
}

TEST_P(WebSessionTest, SigningInEndsTheBrowsersEarlierSessionWhoeverItWas) {
  control_->CreateAccount("a@example.com", kPassword, 1);
  Browser earlier = Session(owner_);
  // The browser still holds owner_'s session while signing in as another account; that earlier
  // session is deleted, leaving one web session row.
  vn::testing::Reply login =
      Send("POST", "/v1/web/login", {.browser = &earlier, .body = Creds("a@example.com", kPassword, false)});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(Get("/v1/me", earlier).status, 401);
  EXPECT_EQ(Get("/v1/me", BrowserOf(login)).status, 200);
  EXPECT_EQ(WebSessions(), 1);
}

TEST_P(WebSessionTest, ActivityIsWrittenAtMostOnceAMinuteAndRenewsRememberedCookies) {
  Browser remembered = Session(owner_, true);
  Browser plain = Session(owner_, false);
  auto last_seen = [&](const Browser& b) { return control_->WebSession(b.session, Now())->LastSeen; };
  const std::int64_t created = Now();

  // Right after creation no touch is due: no cookie is re-sent.
  EXPECT_FALSE(Get("/v1/me", remembered).header.Has("Set-Cookie"));
  clock_.Advance(59s);
  EXPECT_FALSE(Get("/v1/me", remembered).header.Has("Set-Cookie"));
  // At 59 seconds still nothing written: LastSeen stays at creation.
  EXPECT_EQ(last_seen(remembered), created);

  clock_.Advance(1s);
  vn::testing::Reply renewed = Get("/v1/me", remembered);
  // At 60 seconds the touch is due: LastSeen moves to created + 60.
  EXPECT_EQ(last_seen(remembered), created + 60);
  std::map<std::string, std::string> set = SetCookies(renewed);
  // The re-sent cookies keep their values and only get a fresh Max-Age.
  EXPECT_EQ(ValueOf(set[kSession]), remembered.session) << "renewed, not replaced";
  EXPECT_EQ(ValueOf(set[kXSRF]), remembered.xsrf);
  EXPECT_THAT(set[kSession], HasSubstr("Max-Age=604800"));
  EXPECT_FALSE(Get("/v1/me", remembered).header.Has("Set-Cookie")) << "once per minute";

  // A session the browser was not asked to keep is touched, never re-sent.
  EXPECT_FALSE(Get("/v1/me", plain).header.Has("Set-Cookie"));
  // Both sessions were created at the same moment, so this first request of the plain one at the
  // 60-second mark is due as well.
  EXPECT_EQ(last_seen(plain), created + 60);
}

TEST_P(WebSessionTest, PasswordAndEmailChangesRotateTheBrowserSession) {
  control::Account a = control_->CreateAccount("a@example.com", kPassword, 1);
  Browser b = Session(a.ID, true);
  // A bearer session of the same account, to see what the password change does to sessions besides
  // the browser's.
  std::string other_bearer = control_->CreateSession(a.ID, Now());

  vn::testing::Reply changed = Send(
      "POST", "/v1/account/password",
      {.browser = &b,
       .body = R"({"email":"a@example.com","current_password":"correct-horse","new_password":"battery-staple"})"});
  ASSERT_EQ(changed.status, 200) << changed.body;
  Browser rotated = BrowserOf(changed);
  // The change swaps the cookie's token for a new one with the same persistence, and the old token
  // stops working at once.
  EXPECT_NE(rotated.session, b.session);
  EXPECT_THAT(SetCookies(changed)[kSession], HasSubstr("Max-Age=604800")) << "same persistence";
  EXPECT_EQ(Get("/v1/me", b).status, 401);
  EXPECT_EQ(Get("/v1/me", rotated).status, 200);
  EXPECT_FALSE(control_->SessionAccount(other_bearer, Now())) << "other sessions end with a password change";

  vn::testing::Reply moved =
      Send("POST", "/v1/account/email",
           {.browser = &rotated,
            .body = R"({"email":"a@example.com","current_password":"battery-staple","new_email":"b@example.com"})"});
  ASSERT_EQ(moved.status, 200) << moved.body;
  Browser again = BrowserOf(moved);
  EXPECT_EQ(Get("/v1/me", rotated).status, 401);
  EXPECT_THAT(Get("/v1/me", again).body, HasSubstr("b@example.com"));
  // After two rotations only one web session row remains, so each rotation deleted the session it
  // replaced.
  EXPECT_EQ(WebSessions(), 1);
}

TEST_P(WebSessionTest, DataRoutesTakeTheTenantFromTheHeader) {
  std::string member = NewAccount("member");
  control_->AddMembership(member, tenant_, control::kRoleViewer, 1);
  Browser b = Session(member);
  std::string own_box = control_->CreateTenant("Box", member, 1).ID;
  // A tenant the member owns whose data lives elsewhere: a non-empty data_plane_url gives 409.
  control_->DB().Exec("UPDATE tenants SET data_plane_url = 'https://box.example' WHERE id = ?", {own_box});
  // Owned by owner_, with no membership for member.
  std::string foreign = control_->CreateTenant("Foreign", owner_, 1).ID;

  struct Case {
    std::string tenant;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, ErrorBody("X-Vigilnest-Tenant required")},
      {foreign, 403, ErrorBody("not a member of this tenant")},
      {own_box, 409, ErrorBody("this team's data lives on its own box")},
      {tenant_, 200, "\"role\":\"viewer\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    Options o{.browser = &b};
    // The empty case sends no header at all, which is answered 400.
    if (!c.tenant.empty()) o.headers = {{"X-Vigilnest-Tenant", c.tenant}};
    vn::testing::Reply reply = Send("GET", "/v1/roles", o);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.body));
  }
  // Suspending the account refuses the next data request even with a valid tenant.
  control_->SuspendAccount(member, "abuse", 1);
  EXPECT_EQ(Send("GET", "/v1/roles", {.browser = &b, .headers = {{"X-Vigilnest-Tenant", tenant_}}}).body,
            ErrorBody("account suspended"));
}

TEST_P(WebSessionTest, ABrowserSessionParksAtMostEightPolls) {
  std::shared_ptr<base::Signal> wake = base::Signal::Make();
  std::atomic<int> parked{0};
  // A test route behind the session wrapper that parks until wake closes or 60 seconds pass, then
  // answers 200.
  Route("GET /v1/test/poll", Wrapper::kSession, [&](http::ResponseWriter& w, http::Request& r) {
    ++parked;
    Parked p = server_->parkReleased(w, r, nullptr, wake, std::chrono::steady_clock::now() + 60s);
    if (p.ok) httpx::WriteJSON(w, 200, base::JsonValue::Object({}));
  });
  Handler();
  Browser b = Session(owner_);
  Browser other = Session(owner_);
  // The server's parked-long-poll gauge, checked as a change from its value before the polls
  // start.
  auto gauge = [] { return obs::DeclareServerMetrics(obs::Default()).longpoll_parked.Value(); };
  const double before = gauge();
  std::vector<std::future<vn::testing::Reply>> polls;
  for (int i = 0; i < 8; ++i) {
    polls.push_back(std::async(std::launch::async, [&] { return Get("/v1/test/poll", b); }));
  }
  // Waiting for the gauge makes sure all eight hold their slots before the ninth is sent.
  ASSERT_TRUE(vn::testing::Eventually([&] { return gauge() == before + 8; }));
  vn::testing::Reply ninth = Get("/v1/test/poll", b);
  // The ninth is refused at once instead of parking.
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, ErrorBody("too many long-polls open for this session"));
  // Another session of the same account has its own eight.
  polls.push_back(std::async(std::launch::async, [&] { return Get("/v1/test/poll", other); }));
  ASSERT_TRUE(vn::testing::Eventually([&] { return gauge() == before + 9; }));
  // Closing the signal releases all nine parked polls, each answering 200.
  wake->Close();
  for (auto& p : polls) EXPECT_EQ(p.get().status, 200);
  // Once they have returned, the session parks again.
  EXPECT_EQ(Get("/v1/test/poll", b).status, 200);
}

TEST_P(WebSessionTest, ASessionEndedDuringTheParkAnswers401WithoutTheCookiesSetBefore) {
  std::shared_ptr<base::Signal> wake = base::Signal::Make();
  Route("GET /v1/test/poll", Wrapper::kSession, [&](http::ResponseWriter& w, http::Request& r) {
    Parked p = server_->parkReleased(w, r, nullptr, wake, std::chrono::steady_clock::now() + 60s);
    if (p.ok) httpx::WriteJSON(w, 200, base::JsonValue::Object({}));
  });
  Handler();
  // Remembered, so once the clock is advanced the wrapper's touch re-sends both cookies before the
  // handler parks.
  Browser b = Session(owner_, true);
  clock_.Advance(61s);  // the wrapper's touch re-sends the cookies on this request
  auto gauge = [] { return obs::DeclareServerMetrics(obs::Default()).longpoll_parked.Value(); };
  const double before = gauge();
  std::future<vn::testing::Reply> poll = std::async(std::launch::async, [&] { return Get("/v1/test/poll", b); });
  ASSERT_TRUE(vn::testing::Eventually([&] { return gauge() == before + 1; }));
  // The session is deleted while its poll is parked; the check after the park must find it gone.
  control_->DeleteSessionHash(hashSessionToken(b.session));
  wake->Close();
  vn::testing::Reply reply = poll.get();
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, ErrorBody("invalid or expired session"));
  // The cookies the touch set before the park are dropped from the refusal, so the browser is not
  // handed a renewed dead token.
  EXPECT_FALSE(reply.header.Has("Set-Cookie"));
}

TEST_P(WebSessionTest, StorageFailuresAreNotAnsweredAsUnknownCredentials) {
  control_->CreateAccount("a@example.com", kPassword, 1);
  Browser b = Session(owner_);
  // With the accounts table hidden every case hits a storage error, and each must answer 500, not
  // the reply an unknown credential gets.
  vn::testing::HideTable(control_->DB(), "accounts");
  vn::testing::LogCapture log;
  struct Case {
    const char* method;
    const char* target;
    Options o;
  } cases[] = {
      {"POST", "/v1/web/login", {.body = Creds("a@example.com", kPassword, false)}},
      {"POST", "/v1/login", {.body = Creds("a@example.com", kPassword, false)}},
      {"POST", "/v1/account/password/reset-request", {.body = "{\"email\":\"a@example.com\"}"}},
      {"POST", "/v1/account/password/reset-request", {.body = "{\"email\":\"nobody@example.com\"}"}},
      {"GET", "/v1/me", {.browser = &b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    vn::testing::Reply reply = Send(c.method, c.target, c.o);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.body, ErrorBody("storage failure"));
  }
  std::string logged;
  for (const std::string& line : log.Lines()) logged += line + "\n";
  EXPECT_THAT(logged, HasSubstr("accounts"));
  // The log names the failing table but not the password from the request bodies.
  EXPECT_THAT(logged, Not(HasSubstr(kPassword)));
}

TEST_P(WebSessionTest, AFailedRotationSignsTheBrowserOut) {
  control::Account a = control_->CreateAccount("a@example.com", kPassword, 1);
  Browser b = Session(a.ID);
  // New web session rows are refused, so the rotation after the email change cannot write its new
  // session.
  vn::testing::RefuseInsert(control_->DB(), IsPostgres(), "sessions", "kind", "'web'");
  vn::testing::LogCapture log;
  vn::testing::Reply changed =
      Send("POST", "/v1/account/email",
           {.browser = &b, .body = R"({"email":"a@example.com","current_password":"correct-horse","new_email":"c@example.com"})"});
  EXPECT_EQ(changed.status, 200) << "the change itself stands";
  // With rotation failed the old session is deleted and both cookies cleared, signing the browser
  // out.
  EXPECT_THAT(SetCookies(changed)[kSession], HasSubstr("Max-Age=0"));
  EXPECT_THAT(SetCookies(changed)[kXSRF], HasSubstr("Max-Age=0"));
  // No web session is left behind.
  EXPECT_EQ(WebSessions(), 0);
  // The captured line carries a prefix before the message given to base::Log.
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("vigilnest: web session rotation failed; signing the browser out: ")));
}

TEST_P(WebSessionTest, DevelopmentCookiesHaveNoPrefixAndNoSecure) {
  server_ = Server::New(*control_, *manager_, version_, "self-host", clock_.Fn());
  // A fresh server with the portal in development mode on a plain-http loopback origin.
  EnablePortal("http://127.0.0.1:8391", true);
  vn::testing::Reply signup = Send("POST", "/v1/web/signup",
                                   {.origin = "http://127.0.0.1:8391", .host = "127.0.0.1:8391",
                                    .body = Creds("dev@example.com", kPassword, true)});
  ASSERT_EQ(signup.status, 201) << signup.body;
  std::map<std::string, std::string> set = SetCookies(signup);
  // Development cookies drop the __Host- prefix and Secure, keep HttpOnly on the session cookie
  // and SameSite=Strict on both.
  EXPECT_TRUE(std::regex_match(set["vn_session"], std::regex("vn_session=vns_[0-9a-f]{48}; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict")))
      << set["vn_session"];
  EXPECT_TRUE(std::regex_match(set["vn_xsrf"], std::regex("vn_xsrf=[0-9a-f]{64}; Path=/; Max-Age=604800; SameSite=Strict")))
      << set["vn_xsrf"];
}

TEST_P(WebSessionTest, AnotherServerSecretInvalidatesTheAntiForgeryToken) {
  Browser b = Session(owner_);
  // A new stored xsrf HMAC secret, picked up by the rebuilt server, makes tokens derived from the
  // old one fail their check.
  control_->DB().Exec("UPDATE server_secrets SET secret = ? WHERE name = 'web_xsrf_hmac'", {std::string(64, 'e')});
  server_ = Server::New(*control_, *manager_, version_, "self-host", clock_.Fn());
  EnablePortal(kOrigin, false);
  // The old token no longer verifies under the new key, so unsafe requests are refused.
  EXPECT_EQ(Send("PUT", "/v1/account/profile", {.browser = &b, .body = "{}"}).body, ErrorBody("csrf check failed"));
  // The session itself still stands; the portal fetches the new token.
  vn::testing::Reply session = Get("/v1/web/session", b);
  ASSERT_EQ(session.status, 200);
  // The session route sets an xsrf cookie made with the new key; it differs from the old value,
  // and with it the unsafe request passes.
  Browser renewed{b.session, ValueOf(SetCookies(session)[kXSRF])};
  EXPECT_NE(renewed.xsrf, b.xsrf);
  EXPECT_EQ(Send("PUT", "/v1/account/profile", {.browser = &renewed, .body = "{}"}).status, 200);
}

}  // namespace web_session_test
}  // namespace vn::server
