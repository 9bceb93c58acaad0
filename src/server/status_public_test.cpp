// Public status pages through the whole handler on both engines: the page
// and its headers, the cache and its invalidation, the per-client limit,
// private pages on each host form, the status host front, passes, badges,
// the feed and the logo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "control/status_domains.h"
#include "control/status_slugs.h"
#include "server/custom_domains.h"
#include "portal/bundle.h"
#include "server/server_internal.h"
#include "server/status_public.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"

namespace vn::server {
namespace {

// DNS answers for the ownership checks, set by each test.
class FakeResolver : public DomainResolver {
 public:
  // Looks up the full record name in `txt`. A name with no entry throws base::Error, so the
  // verifier sees a failed lookup rather than an empty answer, and each test fills in entries
  // between verify calls to move from one mismatch to the next.
  std::vector<std::string> LookupTXT(const base::Context&, const std::string& name) override {
    auto it = txt.find(name);
    if (it == txt.end()) throw base::Error("no such record");
    return it->second;
  }
  // Returns the stored target exactly as the test wrote it, including case and any trailing dot.
  // Any normalising of the answer is therefore left to the verifier, which the custom-domain test
  // relies on.
  std::string LookupCNAME(const base::Context&, const std::string& name) override {
    auto it = cname.find(name);
    if (it == cname.end()) throw base::Error("no such record");
    return it->second;
  }
  // Keyed by full record name. Each TXT name maps to all of its record strings, and each CNAME
  // name maps to one target.
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::string> cname;
};

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The portal's host. It is the default host of every Req and, with an https prefix, the origin
// handed to EnablePortal, so pass hops and redirects are checked against it.
constexpr const char* kPortal = "portal.example.test";
// Must equal the policy set by statusPageHeaders character for character. Both served pages and
// the fixed not-found answers are compared against it.
constexpr const char* kCSP =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'";

// Uses control_, manager_, server_, tid_, owner_, clock_, Call and Parse, none of which are
// declared here, so they come from TeamKeyTest.
class StatusPublicTest : public TeamKeyTest {
 protected:
  // Returns early when the base fixture skipped this engine, so no tenant or portal setup runs
  // against it.
  void SetUp() override {
    TeamKeyTest::SetUp();
    if (IsSkipped()) return;
    control_->SetTenantPlan(tid_, "enterprise");
    manager_->RefreshQuota(tid_);
    // Turning the portal on matters to every private-page test: signedOutOnPortal and statusViewer
    // return early without a portal, and refuse only hops to the pass route when portal_ is set.
    server_->EnablePortal(PortalConfig{std::string("https://") + kPortal, false},
                          portal::Bundle(portal::Bundle::Files{{"index.html", "<!doctype html>"}}));
  }
  // Before the first request: pages on their own hosts; path-form GETs on
  // other hosts are then redirected there.
  void UseStatusHost() { server_->SetStatusHost("{slug}-status.example.test"); }

  // Creates a page through the API and returns its id. Any visibility other than "public" makes
  // openStatusPage treat the page as private. Slug and visibility are spliced into the JSON as
  // they are, so callers pass plain text.
  std::string Create(const std::string& slug, const std::string& visibility = "public") {
    vn::testing::Reply r = Call("POST", "/v1/status-pages",
                                R"({"slug":")" + slug + R"(","title":"Acme","visibility":")" + visibility + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(Parse(r).Find("id")->Text());
  }

  // One request as the handler receives it. Every field has a default, so `Req{}` is a signed-out
  // GET on the portal host from a fresh address.
  struct Req {
    std::string method = "GET";
    std::string host = kPortal;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string remote = "";  // empty: a fresh address, so the limit stays out of the way
  };
  // Builds the request by hand and runs it through handler_ straight into a recorder, with no
  // network in between. A target that fails to parse is reported but the request is still sent.
  vn::testing::Reply Get(const std::string& target, const Req& q) {
    Handler();
    http::Request r;
    r.SetMethod(q.method);
    EXPECT_TRUE(r.SetTarget(target)) << target;
    r.SetHost(q.host);
    for (const auto& [name, value] : q.headers) r.MutableHeader().Add(name, value);
    // With no remote given, the address is 198.51.100.N where N is ++clients_ % 250. The first
    // call gets .1, the 249th gets .249 and the 250th wraps to .0. Each call thus lands on its own
    // key of the per-client limit that openStatusPage checks first.
    r.SetRemote(q.remote.empty() ? "198.51.100." + std::to_string(++clients_ % 250) : q.remote, 40000);
    vn::testing::Recorder w;
    handler_(w, r);
    return w.Take();
  }
  vn::testing::Reply Get(const std::string& target) { return Get(target, Req{}); }
  // Builds a GET for another host, such as a status host or a custom domain, optionally with
  // headers.
  static Req At(std::string host, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Req q;
    q.host = std::move(host);
    q.headers = std::move(headers);
    return q;
  }
  // Builds a GET on the portal host with extra headers; mostly used to send a session cookie.
  static Req With(std::vector<std::pair<std::string, std::string>> headers) { return At(kPortal, std::move(headers)); }

  // Turns a missing header into an empty string, so a test can assert a header is present with
  // empty() or compare two replies' headers directly.
  static std::string Header(const vn::testing::Reply& r, std::string_view name) {
    return std::string(r.header.Get(name).value_or(""));
  }
  // Builds the Cookie header value that carries a portal web session.
  static std::string SessionCookie(const std::string& token) { return "__Host-vn_session=" + token; }
  // Takes the 32 characters after the verify marker in a domain reply. If the marker is missing it
  // returns an empty string, and any later verify then fails on the TXT check.
  static std::string CaptureToken(const std::string& body) {
    const std::string mark = "vigilnest-verify=";
    const std::size_t at = body.find(mark);
    return at == std::string::npos ? "" : body.substr(at + mark.size(), 32);
  }

  // Counts the calls that get a generated address; only Get advances it.
  int clients_ = 0;
};

// A public page served in path form on the portal host, then the plain 404 and the history page.
TEST_P(StatusPublicTest, APublicPageAndTheNotFoundPage) {
  Create("acme");
  vn::testing::Reply page = Get("/status/acme");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(page, "Content-Security-Policy"), kCSP);
  EXPECT_EQ(Header(page, "Cache-Control"), "public, max-age=30");
  EXPECT_EQ(Header(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(page, "Referrer-Policy"), "no-referrer");
  EXPECT_THAT(page.body, HasSubstr("All systems operational"));
  EXPECT_THAT(page.body, HasSubstr("Powered by vigilnest"));
  EXPECT_THAT(page.body, HasSubstr("href=\"/status/acme/history\""));
  EXPECT_THAT(page.body, Not(HasSubstr("<script")));
  EXPECT_THAT(page.body, Not(HasSubstr("Components")));
  // The page names its icon, so the browser asks for no /favicon.ico.
  EXPECT_THAT(page.body, HasSubstr("<link rel=\"icon\" href=\"data:,\">"));

  // Both targets pass openStatusPage, so their 404 is written later, by the serving routine or the
  // logo handler. That is why they get the plain page with no sign-in offer even though the caller
  // is signed out: an unknown incident renders as found false, and a page with no logo has an
  // empty content type.
  for (const char* target : {"/status/acme/incidents/nope", "/status/acme/logo"}) {
    SCOPED_TRACE(target);
    vn::testing::Reply nf = Get(target);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, internal::kStatusNotFoundPage);
    EXPECT_THAT(nf.body, HasSubstr("<link rel=\"icon\" href=\"data:,\">"));
    EXPECT_EQ(Header(nf, "Cache-Control"), "no-store");
    EXPECT_EQ(Header(nf, "Content-Security-Policy"), kCSP);
  }
  EXPECT_THAT(Get("/status/acme/history").body, HasSubstr("No incidents in the last 90 days."));
  // The way back leads to the page itself, which is served without a
  // trailing slash.
  EXPECT_THAT(Get("/status/acme/history").body, HasSubstr("<a href=\"/status/acme\">Current status</a>"));
}

// Cache hits, the query being left out of the key, drops on a change made through the handlers,
// and the 30-second expiry.
TEST_P(StatusPublicTest, TheCacheServesUntilAChangeOfThePageDropsIt) {
  const std::string id = Create("acme");
  ASSERT_THAT(Get("/status/acme").body, HasSubstr("<title>Acme</title>"));
  {
    // A change that bypasses the handlers is not seen while cached.
    control::Lease lease = manager_->Acquire(tid_);
    // A write straight to the database neither bumps the tenant's generation nor drops its cache
    // entries, so the next GET still serves the body cached before it.
    lease.Store().DB().Exec("UPDATE status_pages SET title = 'Quiet' WHERE id = ?", {id});
  }
  EXPECT_THAT(Get("/status/acme").body, HasSubstr("<title>Acme</title>"));
  EXPECT_THAT(Get("/status/acme?x=1").body, HasSubstr("<title>Acme</title>")) << "the query is not in the key";
  // A change through the API handler makes the next GET render again, so the new title shows; its
  // ampersand arrives escaped in the HTML.
  ASSERT_EQ(Call("PUT", "/v1/status-pages/" + id, R"({"slug":"acme","title":"Acme & Co"})").status, 200);
  EXPECT_THAT(Get("/status/acme").body, HasSubstr("<title>Acme &amp; Co</title>"));
  // The cached copy expires after 30 seconds.
  {
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().DB().Exec("UPDATE status_pages SET title = 'Later' WHERE id = ?", {id});
  }
  // 31 seconds is past the 30-second lifetime, so the entry is gone and the direct database change
  // from just before finally shows.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_THAT(Get("/status/acme").body, HasSubstr("<title>Later</title>"));
}

// Alternates an existing slug with an unknown one. Both count against the limit, because
// openStatusPage checks the limit before it looks the slug up.
TEST_P(StatusPublicTest, OneClientGetsFortyRequestsAtOnceAcrossPagesAndUnknownSlugs) {
  Create("acme");
  Req q{.method = "GET", .host = kPortal, .headers = {}, .remote = "203.0.113.7"};
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(Get(i % 2 == 0 ? "/status/acme" : "/status/nope", q).status, 429) << i;
  }
  // The 41st request from the same address is throttled and carries a Retry-After header.
  vn::testing::Reply over = Get("/status/acme", q);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, Error("rate limit exceeded"));
  EXPECT_FALSE(Header(over, "Retry-After").empty());
  EXPECT_EQ(Get("/status/acme").status, 200) << "another client is not held up";
}

// In path form, a private page must look like an unknown slug to a signed-out caller and to a
// signed-in stranger, and must show only to a member who is not suspended.
TEST_P(StatusPublicTest, PrivatePagesInPathFormAnswerLikeUnknownOnesToOutsiders) {
  Create("priv", "private");
  const vn::testing::Reply unknown = Get("/status/nope");
  const vn::testing::Reply signed_out = Get("/status/priv");
  // The two bodies differ only in the path carried in the sign-in link, so only the status and
  // headers are compared directly.
  EXPECT_EQ(signed_out.status, unknown.status);
  // The same page, each offering to sign in and come back to its own path.
  EXPECT_EQ(signed_out.body, internal::statusNotFoundWithSignIn("/status/priv"));
  EXPECT_EQ(unknown.body, internal::statusNotFoundWithSignIn("/status/nope"));
  EXPECT_EQ(Header(signed_out, "Cache-Control"), Header(unknown, "Cache-Control"));
  Person stranger = NewPerson("stranger");
  const std::string stranger_session = control_->CreateWebSession(stranger.id, false, Now());
  // A signed-in stranger is not signed out, so notFound writes the plain page for both slugs and
  // the two bodies are byte for byte the same.
  EXPECT_EQ(Get("/status/priv", With({{"Cookie", SessionCookie(stranger_session)}})).body,
            Get("/status/nope", With({{"Cookie", SessionCookie(stranger_session)}})).body);
  const std::string owner_session = control_->CreateWebSession(owner_.id, false, Now());
  vn::testing::Reply member = Get("/status/priv", With({{"Cookie", SessionCookie(owner_session)}}));
  EXPECT_EQ(member.status, 200);
  EXPECT_EQ(Header(member, "Cache-Control"), "private, no-store");
  EXPECT_EQ(Header(member, "X-Robots-Tag"), "noindex");
  // A badge is an embed, and openStatusPage answers 404 for any private page requested as an
  // embed, even to a member.
  EXPECT_EQ(Get("/status/priv/badge.svg", With({{"Cookie", SessionCookie(owner_session)}})).status, 404);
  // A session sent with an Authorization header does not count, and on
  // another host no session counts.
  EXPECT_EQ(Get("/status/priv", With({{"Cookie", SessionCookie(owner_session)},
                                                {"Authorization", "Bearer x"}}))
                .status,
            404);
  // On a host other than the portal's, statusViewer returns stranger before it ever reads the
  // cookie.
  EXPECT_EQ(Get("/status/priv", At("api.example.test", {{"Cookie", SessionCookie(owner_session)}}))
                .status,
            404);
  // Suspended members lose the page at once.
  control_->SuspendAccount(owner_.id, "test", Now());
  EXPECT_EQ(Get("/status/priv", With({{"Cookie", SessionCookie(owner_session)}})).status, 404);
}

// On the portal's host, whoever is not signed in is offered to sign in and
// come back, for a private page exactly as for a slug that does not exist.
TEST_P(StatusPublicTest, SignedOutOnThePortalHostTheNotFoundOffersToSignIn) {
  // Every character in these targets is in the set statusNotFoundWithSignIn keeps as it is, so the
  // next parameter equals the target verbatim; for example "/status/priv/history" gains no percent
  // escapes.
  Create("priv", "private");
  for (const char* target : {"/status/priv", "/status/nope", "/status/priv/history"}) {
    SCOPED_TRACE(target);
    vn::testing::Reply nf = Get(target);
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, internal::statusNotFoundWithSignIn(target));
    EXPECT_THAT(nf.body, HasSubstr(std::string("<a href=\"/signin?next=") + target + "\">sign in</a>"));
    EXPECT_EQ(Header(nf, "Cache-Control"), "no-store");
  }
  // A signed-in stranger, another host and the embeds get the plain page.
  Person stranger = NewPerson("stranger");
  const std::string session = control_->CreateWebSession(stranger.id, false, Now());
  // A valid session means signedOutOnPortal returns false, so both slugs get the fixed page
  // without the offer.
  EXPECT_EQ(Get("/status/priv", With({{"Cookie", SessionCookie(session)}})).body, internal::kStatusNotFoundPage);
  EXPECT_EQ(Get("/status/nope", With({{"Cookie", SessionCookie(session)}})).body, internal::kStatusNotFoundPage);
  // Embeds skip the sign-in offer, and so does any host other than the portal's.
  EXPECT_EQ(Get("/status/priv", At("api.example.test")).body, internal::kStatusNotFoundPage);
  EXPECT_EQ(Get("/status/priv/embed.json").body, internal::kStatusNotFoundPage);
  // An expired or unknown session counts as signed out.
  EXPECT_EQ(Get("/status/priv", With({{"Cookie", SessionCookie("vns_gone")}})).body,
            internal::statusNotFoundWithSignIn("/status/priv"));
}

// On the status host, both an unknown slug and a private page without a pass end in refuse, which
// hops to the pass route on the portal.
TEST_P(StatusPublicTest, PrivatePagesOnTheStatusHostAnswerLikeUnknownOnesToOutsiders) {
  UseStatusHost();
  Create("priv", "private");
  for (const char* host : {"priv-status.example.test", "nope-status.example.test"}) {
    SCOPED_TRACE(host);
    vn::testing::Reply hop = Get("/", At(host));
    EXPECT_EQ(hop.status, 303);
    // Both slugs here are four characters long, so the first four characters of the host are the
    // slug the hop must carry.
    EXPECT_EQ(Header(hop, "Location"), std::string("https://") + kPortal + "/v1/web/status-pass?slug=" +
                                          std::string(host).substr(0, 4));
    // Embeds never hop: refuse falls through to notFound, and on the status host that writes the
    // plain page even for a slug that exists.
    EXPECT_EQ(Get("/embed.json", At(host)).body, internal::kStatusNotFoundPage);
  }
  // The pass route: the same hop page for both without a session, and the
  // same refusal for both to a signed-in stranger.
  vn::testing::Reply hop_priv = Get("/v1/web/status-pass?slug=priv");
  vn::testing::Reply hop_nope = Get("/v1/web/status-pass?slug=nope");
  EXPECT_EQ(hop_priv.status, 200);
  EXPECT_THAT(hop_priv.body, HasSubstr("/v1/web/status-pass?slug=priv&amp;hop=1"));
  EXPECT_EQ(hop_nope.status, 200);
  EXPECT_EQ(Header(Get("/v1/web/status-pass?slug=priv&hop=1"), "Location"), std::string("https://") + kPortal + "/");
  EXPECT_EQ(Header(Get("/v1/web/status-pass?slug=nope&hop=1"), "Location"), std::string("https://") + kPortal + "/");
  Person stranger = NewPerson("stranger");
  const Req as_stranger = With({{"Cookie", SessionCookie(control_->CreateWebSession(stranger.id, false, Now()))}});
  EXPECT_EQ(Get("/v1/web/status-pass?slug=priv", as_stranger).body, internal::kStatusNotFoundPage);
  EXPECT_EQ(Get("/v1/web/status-pass?slug=nope", as_stranger).body, internal::kStatusNotFoundPage);
}

// The whole pass flow: a member obtains a pass, trades it once on the slug's own host for a
// cookie, and the cookie then opens the private page until the portal session ends.
TEST_P(StatusPublicTest, AMemberTradesAPassForACookieOnce) {
  UseStatusHost();
  Create("priv", "private");
  const std::string session = control_->CreateWebSession(owner_.id, false, Now());
  vn::testing::Reply pass = Get("/v1/web/status-pass?slug=priv", With({{"Cookie", SessionCookie(session)}}));
  ASSERT_EQ(pass.status, 303) << pass.body;
  const std::string location = Header(pass, "Location");
  ASSERT_THAT(location, StartsWith("https://priv-status.example.test/auth?t="));
  EXPECT_EQ(Header(pass, "Cache-Control"), "no-store");
  // Keeps only the path and query of the auth link, so the same link can be replayed against other
  // hosts and forms.
  const std::string auth = location.substr(std::string("https://priv-status.example.test").size());

  Req head = With({});
  head.method = "HEAD";  // a GET in path form is sent to the status host
  // HEAD is used because a GET in path form would be redirected to the status host before the pass
  // is ever looked at.
  EXPECT_EQ(Get("/status/priv" + auth, head).status, 404) << "path form";
  EXPECT_EQ(Get(auth, At("acme-status.example.test")).status, 404) << "another slug's host";
  vn::testing::Reply traded = Get(auth, At("priv-status.example.test"));
  ASSERT_EQ(traded.status, 303);
  EXPECT_EQ(Header(traded, "Location"), "/");
  const std::string set_cookie = Header(traded, "Set-Cookie");
  EXPECT_THAT(set_cookie, StartsWith("vn_status_pass="));
  EXPECT_THAT(set_cookie, HasSubstr("; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax"));
  EXPECT_EQ(Get(auth, At("priv-status.example.test")).status, 404) << "spent";

  // Keeps just name=value, the part a browser sends back in its Cookie header.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const Req with_pass = At("priv-status.example.test", {{"Cookie", cookie}});
  vn::testing::Reply page = Get("/", with_pass);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Header(page, "Cache-Control"), "private, no-store");
  EXPECT_THAT(page.body, HasSubstr("href=\"/history\""));
  EXPECT_EQ(Get("/badge.svg", with_pass).status, 404);

  // Signing out of the portal ends the cookie at once.
  control_->DeleteSessionHash(control_->WebSession(session, Now())->TokenHash);
  // Once the portal session is gone, statusPassAccount finds no account, so refuse hops back to
  // the pass route with a 303 instead of a 404.
  EXPECT_EQ(Get("/", with_pass).status, 303);
}

// 61 seconds after it was issued, the pass can no longer be traded and the trade answers 404.
TEST_P(StatusPublicTest, AnExpiredPassIsRefused) {
  UseStatusHost();
  Create("priv", "private");
  const std::string session = control_->CreateWebSession(owner_.id, false, Now());
  vn::testing::Reply pass = Get("/v1/web/status-pass?slug=priv", With({{"Cookie", SessionCookie(session)}}));
  const std::string location = Header(pass, "Location");
  const std::string auth = location.substr(location.find("/auth"));
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Get(auth, At("priv-status.example.test")).status, 404);
}

TEST_P(StatusPublicTest, TheStatusHostFront) {
  UseStatusHost();
  Create("acme");
  // A host with mixed case and a trailing dot must still select the slug's page.
  const Req on_host = At("Acme-Status.example.test.");
  vn::testing::Reply root = Get("/", on_host);
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_THAT(root.body, HasSubstr("href=\"/history\""));
  EXPECT_EQ(Get("/history?x=1", on_host).status, 200);
  EXPECT_THAT(Get("/history", on_host).body, HasSubstr("<a href=\"/\">Current status</a>"));
  Req post = on_host;
  post.method = "POST";
  // Any method other than GET or HEAD on the status host gets the plain 404 page.
  EXPECT_EQ(Get("/", post).body, internal::kStatusNotFoundPage);
  Req head = on_host;
  head.method = "HEAD";
  EXPECT_EQ(Get("/", head).status, 200);
  vn::testing::Reply robots = Get("/robots.txt", on_host);
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\n");
  EXPECT_EQ(Header(robots, "Content-Type"), "text/plain; charset=utf-8");
  // Only the page routes exist on a status host; API paths, the path form and unknown paths all
  // get the plain page.
  for (const char* path : {"/v1/projects", "/status/acme", "/x", "/incidents"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path, on_host).body, internal::kStatusNotFoundPage);
  }
  // A one-letter slug is below validStatusSlug's three-character minimum.
  EXPECT_EQ(Get("/", At("a-status.example.test")).body, internal::kStatusNotFoundPage);
  EXPECT_EQ(Get("/", At("ab--c-status.example.test")).body, internal::kStatusNotFoundPage);

  // GETs in path form on the portal host move to the slug's status host with a 308 that keeps the
  // rest of the path and the query. A bare or slash-ended page path maps to the bare origin, and
  // escaped CR and LF stay escaped in Location.
  struct Redirect {
    const char* target;
    const char* location;
  } redirects[] = {
      {"/status/acme/history?x=1", "https://acme-status.example.test/history?x=1"},
      {"/status/acme/", "https://acme-status.example.test"},
      {"/status/acme", "https://acme-status.example.test"},
      {"/status/acme/embed.json", "https://acme-status.example.test/embed.json"},
      {"/status/acme/a%0d%0ab", "https://acme-status.example.test/a%0d%0ab"},
  };
  for (const Redirect& r : redirects) {
    SCOPED_TRACE(r.target);
    vn::testing::Reply got = Get(r.target);
    EXPECT_EQ(got.status, 308);
    EXPECT_EQ(Header(got, "Location"), r.location);
  }
  EXPECT_EQ(Header(Get("/status/acme/embed.json"), "Access-Control-Allow-Origin"), "*");
  EXPECT_THAT(Get("/embed.json", At("acme-status.example.test")).body, HasSubstr(R"("url":"/")"));
  Req head_portal;
  head_portal.method = "HEAD";
  EXPECT_EQ(Get("/status/acme", head_portal).status, 200) << "HEAD is served in path form";
  // A slug with a capital letter is not redirected; the path route handles it and answers 404.
  EXPECT_EQ(Get("/status/Acme").status, 404) << "passed on to the page route";

  // A request the front proxy marks as a custom domain, while none is
  // installed, never reaches a route.
  EXPECT_EQ(Get("/v1/projects", With({{"X-Vigilnest-Custom-Domain", "status.acme.test"}})).body,
            internal::kStatusNotFoundPage);
}

// SVG badges with their stricter policy, the uptime badge's window, and the exact JSON feed.
TEST_P(StatusPublicTest, BadgesAndTheFeed) {
  Create("acme");
  vn::testing::Reply badge = Get("/status/acme/badge.svg?theme=Dark");
  ASSERT_EQ(badge.status, 200);
  EXPECT_EQ(Header(badge, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(Header(badge, "Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_THAT(badge.body, HasSubstr("aria-label=\"status: Operational\""));
  EXPECT_THAT(badge.body, HasSubstr("#555a61"));
  EXPECT_THAT(badge.body, HasSubstr("#2da44e"));
  EXPECT_THAT(Get("/status/acme/badge.svg?theme=dark").body, HasSubstr("#262a31"));
  // An empty or unknown component is refused with 404 rather than falling back to the whole page.
  EXPECT_EQ(Get("/status/acme/badge.svg?component=").status, 404);
  EXPECT_EQ(Get("/status/acme/badge.svg?component=nope").status, 404);
  // Asked for 7 days, the uptime badge reports the 90-day window, while 30 days is honoured.
  vn::testing::Reply up = Get("/status/acme/uptime.svg?days=7");
  EXPECT_THAT(up.body, HasSubstr("uptime 90d: no data"));
  EXPECT_THAT(up.body, HasSubstr("#60646c"));
  EXPECT_THAT(Get("/status/acme/uptime.svg?days=30").body, HasSubstr("uptime 30d"));

  vn::testing::Reply feed = Get("/status/acme/embed.json");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(Header(feed, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Header(feed, "Content-Type"), "application/json");
  // An exact comparison: with no incidents the feed's fields come in this fixed order, and
  // updated_at is the test clock's current time.
  EXPECT_EQ(feed.body, R"({"title":"Acme","url":"/status/acme","status":"operational",)"
                       R"("status_label":"All systems operational","incidents":[],"updated_at":")" +
                           base::RFC3339(Now()) + "\"}");
  vn::testing::Reply js = Get("/status/acme/embed.js");
  EXPECT_EQ(Header(js, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_THAT(js.body, HasSubstr("mode: \"closed\""));
  EXPECT_THAT(js.body, Not(HasSubstr("innerHTML")));
}

// The logo is served with an ETag, answers If-None-Match, and honours a single byte range.
TEST_P(StatusPublicTest, TheLogoAnswersConditionalAndRangeRequests) {
  const std::string id = Create("acme");
  // The 8-byte PNG signature followed by ten digits, 18 bytes in all, so offset 8 is where the
  // digits begin.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789";
  ASSERT_EQ(Call("PUT", "/v1/status-pages/" + id + "/logo", png).status, 200);
  EXPECT_THAT(Get("/status/acme").body, HasSubstr("src=\"/status/acme/logo?v="));
  vn::testing::Reply logo = Get("/status/acme/logo");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, png);
  EXPECT_EQ(Header(logo, "Content-Type"), "image/png");
  EXPECT_EQ(Header(logo, "Cache-Control"), "public, max-age=3600");
  const std::string etag = Header(logo, "ETag");
  // 34 characters: two quotes around 32 hex characters, which encode the first 16 bytes of the
  // SHA-256 digest.
  EXPECT_EQ(etag.size(), 34u);
  EXPECT_EQ(Get("/status/acme/logo", With({{"If-None-Match", etag}})).status, 304);
  // Only one well-formed byte range yields 206. A start past the 18 bytes yields 416, and a
  // multi-range, another unit or a reversed range yields the whole logo with 200.
  struct Case {
    const char* range;
    int status;
    std::string body;
  } cases[] = {
      {"bytes=0-3", 206, png.substr(0, 4)},
      {"bytes=-2", 206, "89"},
      {"bytes=8-", 206, "0123456789"},
      {"bytes=100-", 416, ""},
      {"bytes=0-1,4-5", 200, png},
      {"items=0-1", 200, png},
      {"bytes=5-2", 200, png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    vn::testing::Reply got = Get("/status/acme/logo", With({{"Range", c.range}}));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

// The first 404 is stored through PutNotFoundAt and the second is served from the cache. After a
// page change the incident is still unknown, so it stays 404.
TEST_P(StatusPublicTest, AnUnknownIncidentIsRememberedUntilThePageChanges) {
  const std::string id = Create("acme");
  EXPECT_EQ(Get("/status/acme/incidents/u1").status, 404);
  EXPECT_EQ(Get("/status/acme/incidents/u1").status, 404);
  ASSERT_EQ(Call("PUT", "/v1/status-pages/" + id, R"({"slug":"acme","title":"Acme"})").status, 200);
  EXPECT_EQ(Get("/status/acme/incidents/u1").status, 404);
}

// With no custom domains configured, the domain routes and the TLS ask answer 404 with their own
// error bodies.
TEST_P(StatusPublicTest, WithoutTheFacilityCustomDomainRoutesAnswerNotFound) {
  const std::string id = Create("acme");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/v1/status-pages/" + id + "/domain"},
           {"POST", "/v1/status-pages/" + id + "/domain/verify"},
           {"DELETE", "/v1/status-pages/" + id + "/domain"}}) {
    SCOPED_TRACE(method);
    vn::testing::Reply r = Call(method, path, R"({"domain":"status.acme.test"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, Error("custom domains are not available on this server"));
  }
  vn::testing::Reply tls = Get("/v1/internal/tls-ask?domain=status.acme.test");
  EXPECT_EQ(tls.status, 404);
  EXPECT_EQ(tls.body, Error("not found"));
}

TEST_P(StatusPublicTest, ACustomDomainIsClaimedVerifiedServedAndRemoved) {
  auto dns = std::make_shared<FakeResolver>();
  UseStatusHost();
  // A burst of 5 leaves room for the three verify calls below, despite the rate of one per minute.
  server_->SetCustomDomains({.target = "domains.vigilnest.test", .ask_token = "ask-token", .resolver = dns, .verify_rate = 1.0 / 60,
                             .verify_burst = 5});
  const std::string id = Create("acme");
  const std::string priv_id = Create("priv", "private");
  const std::string path = "/v1/status-pages/" + id + "/domain";
  struct Refusal {
    const char* domain;
    const char* rule;
  } refusals[] = {{"192.0.2.1", "ip"},          {"[2001:db8::1]", "ip"},        {"localhost", "format"},
                  {"a.b.123", "format"},        {"*.acme.test", "format"},      {"acme.test:443", "format"},
                  {"-a.acme.test", "format"},   {"a_b.acme.test", "format"},    {"status.portal.example.test", "own"},
                  {"x.example.test", "own"},    {"domains.vigilnest.test", "own"}};
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.domain);
    vn::testing::Reply r = Call("PUT", path, std::string(R"({"domain":")") + c.domain + "\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, HasSubstr(std::string(R"("rule":")") + c.rule + "\""));
  }
  // A private page cannot claim a custom domain.
  EXPECT_THAT(Call("PUT", "/v1/status-pages/" + priv_id + "/domain", R"({"domain":"p.acme.test"})").body,
              HasSubstr(R"("rule":"private")"));

  // The domain is stored trimmed, lowercased and without its trailing dot, and starts out pending.
  vn::testing::Reply set = Call("PUT", path, R"({"domain":" Status.Acme.Test. "})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_THAT(set.body, HasSubstr(R"("domain":"status.acme.test","status":"pending")"));
  EXPECT_THAT(set.body, HasSubstr(R"("cname_target":"domains.vigilnest.test")"));
  const std::string token = CaptureToken(set.body);

  vn::testing::Reply txt = Call("POST", path + "/verify");
  EXPECT_EQ(txt.status, 422);
  EXPECT_THAT(txt.body, HasSubstr(R"("field":"txt","rule":"mismatch")"));
  // The TXT lookup may hold other strings, and the token may carry surrounding spaces. Once it
  // matches, the next mismatch is the CNAME.
  dns->txt["_vigilnest-verify.status.acme.test"] = {"other", " vigilnest-verify=" + token + " "};
  vn::testing::Reply cname = Call("POST", path + "/verify");
  EXPECT_EQ(cname.status, 422);
  EXPECT_THAT(cname.body, HasSubstr(R"("field":"cname","rule":"mismatch")"));
  EXPECT_EQ(Get("/", At("status.acme.test")).status, 404) << "not yet verified";
  // A CNAME target in another case and with a trailing dot still counts as a match.
  dns->cname["status.acme.test"] = "Domains.Vigilnest.Test.";
  vn::testing::Reply ok = Call("POST", path + "/verify");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr(R"("status":"verified")"));

  // A Host header with mixed case, a trailing dot and a port must still select the verified
  // domain.
  const Req on_domain = At("Status.Acme.Test.:443");
  vn::testing::Reply page = Get("/", on_domain);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_THAT(page.body, HasSubstr("href=\"/history\""));
  EXPECT_THAT(Get("/embed.json", on_domain).body, HasSubstr(R"("url":"/")"));
  Req post = on_domain;
  post.method = "POST";
  EXPECT_EQ(Get("/", post).body, internal::kStatusNotFoundPage);
  // Pass trading exists only on the status host; on a custom domain /auth is just an unknown path.
  EXPECT_EQ(Get("/auth?t=x", on_domain).body, internal::kStatusNotFoundPage);
  EXPECT_EQ(Get("/v1/projects", on_domain).body, internal::kStatusNotFoundPage);
  EXPECT_EQ(Get("/robots.txt", on_domain).body, "User-agent: *\nAllow: /\n");

  // The TLS ask of the front proxy.
  struct Ask {
    const char* domain;
    const char* token;
    int status;
  } asks[] = {{"status.acme.test", "ask-token", 200},
              {"Status.Acme.Test.", "ask-token", 200},
              {"other.acme.test", "ask-token", 404},
              {"status.acme.test", "wrong", 403},
              {"status.acme.test", "", 403},
              {"192.0.2.1", "ask-token", 404}};
  for (const Ask& a : asks) {
    SCOPED_TRACE(std::string(a.domain) + " " + a.token);
    vn::testing::Reply r = Get(std::string("/v1/internal/tls-ask?domain=") + a.domain,
                               With({{"X-Vigilnest-Ask-Token", a.token}}));
    EXPECT_EQ(r.status, a.status) << r.body;
  }

  // Removing the domain stops serving it at once, and a second removal still answers 204.
  ASSERT_EQ(Call("DELETE", path).status, 204);
  EXPECT_EQ(Get("/", on_domain).status, 404);
  EXPECT_EQ(Call("DELETE", path).status, 204) << "also without a domain";
  EXPECT_EQ(Call("POST", path + "/verify").body, Error("this page has no custom domain"));
}

// The TLS ask answers for a verified domain only while its page keeps it:
// a page updated, deleted or stripped of its domain (here, or by another
// daemon on the same database, whose change only the database shows) is
// known at once, not when the table of verified domains is next read.
TEST_P(StatusPublicTest, TheTLSAskFollowsThePageAndItsDomainAtOnce) {
  auto dns = std::make_shared<FakeResolver>();
  server_->SetCustomDomains({.target = "domains.vigilnest.test", .ask_token = "ask-token", .resolver = dns,
                             .verify_rate = 1.0 / 60, .verify_burst = 5});
  auto ask = [&](const std::string& domain) {
    return Get("/v1/internal/tls-ask?domain=" + domain, With({{"X-Vigilnest-Ask-Token", "ask-token"}})).status;
  };
  // A verified domain on a page of its own, asked for once so the table
  // holds it.
  auto verified = [&](const std::string& slug) {
    const std::string id = Create(slug);
    const std::string domain = slug + ".acme.test";
    vn::testing::Reply set = Call("PUT", "/v1/status-pages/" + id + "/domain", R"({"domain":")" + domain + "\"}");
    EXPECT_EQ(set.status, 200) << set.body;
    dns->txt["_vigilnest-verify." + domain] = {"vigilnest-verify=" + CaptureToken(set.body)};
    dns->cname[domain] = "domains.vigilnest.test";
    EXPECT_EQ(Call("POST", "/v1/status-pages/" + id + "/domain/verify").status, 200);
    EXPECT_EQ(ask(domain), 200);
    return id;
  };
  struct Change {
    const char* slug;
    // Changes the page `id`; answers whether its domain stays served.
    std::function<bool(const std::string& id)> change;
  };
  // Each change returns whether the domain should still be served: a rename keeps it, while
  // deleting the page or removing the domain through control, outside the handlers, ends it.
  const std::vector<Change> changes = {
      {"renamed",
       [&](const std::string& id) {
         EXPECT_EQ(Call("PUT", "/v1/status-pages/" + id, R"({"slug":"renamed-2","title":"Acme"})").status, 200);
         EXPECT_EQ(Get("/", At("renamed.acme.test")).status, 200) << "served under its new slug";
         return true;
       }},
      {"deleted",
       [&](const std::string& id) {
         EXPECT_EQ(Call("DELETE", "/v1/status-pages/" + id).status, 204);
         return false;
       }},
      {"elsewhere",
       [&](const std::string& id) {
         control::DeleteStatusDomain(*control_, tid_, id);
         return false;
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.slug);
    const std::string id = verified(c.slug);
    const bool kept = c.change(id);
    // Asked again right after the change, the TLS ask must reflect it at once.
    EXPECT_EQ(ask(std::string(c.slug) + ".acme.test"), kept ? 200 : 404);
  }
}

// Runs every test in this fixture once on each storage engine.
VN_INSTANTIATE_ENGINES(StatusPublicTest);

}  // namespace
}  // namespace vn::server
