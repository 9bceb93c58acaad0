// The status page routes on both engines: defaults and refusals of the page
// body, the slug registry kept in step across tenants, the logo, and what a
// project-limited member sees.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/check.h"
#include "control/status_domains.h"
#include "control/status_slugs.h"
#include "dialect/database.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a body of exactly `size` bytes that opens with the 8-byte PNG signature and is padded
// with 'x'. For example, png(131073) is one byte over the 128 KiB logo limit.
std::string png(std::size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b.resize(size, 'x');
  return b;
}

class StatusPageRoutesTest : public TeamKeyTest {
 protected:
  // Once the base fixture skips a test, for example for an engine it cannot run, the rest of the
  // setup is left out, so no plan is set on a tenant that was never made.
  void SetUp() override {
    TeamKeyTest::SetUp();
    if (IsSkipped()) return;
    // The enterprise plan's request budget covers every call of a test.
    control_->SetTenantPlan(tid_, "enterprise");
    // Refreshes the tenant's quota after the plan change, because the tests below rely on the
    // enterprise budget for every request they make.
    manager_->RefreshQuota(tid_);
  }
  // A second tenant with its owner's API key.
  std::pair<std::string, std::string> OtherTeam() {
    // Makes a new person who owns a new team, and mints that owner's key at the fixture's Now().
    // The result is the pair (tenant id, token).
    Person p = NewPerson("other");
    std::string tid = NewTeam(p, "Other");
    return {tid, control_->MintAPIKey(p.id, tid, Now()).Token};
  }
  // Posts the smallest valid body, expects 201 and returns the id parsed from the reply, so tests
  // can build on a page without repeating the create checks.
  std::string Create(const std::string& slug) {
    vn::testing::Reply r = Call("POST", "/v1/status-pages", R"({"slug":")" + slug + R"(","title":"T"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(Parse(r).Find("id")->Text());
  }
  // Builds the exact one-field body of a validation failure, including its trailing newline,
  // because the tests compare bodies byte for byte. `message` goes in unescaped, so any quotes
  // must already be written as \" in the caller's text.
  static std::string Field(const std::string& field, const std::string& rule, const std::string& message) {
    return R"({"error":"validation failed","fields":[{"field":")" + field + R"(","rule":")" + rule +
           R"(","message":")" + message + "\"}]}\n";
  }
};

TEST_P(StatusPageRoutesTest, APageStartsWithItsDefaultsAndAPutResetsAbsentFields) {
  vn::testing::Reply created = Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"Acme"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(Parse(created).Find("id")->Text());
  // Both timestamps are expected to equal Now() read after the create, so this relies on the
  // fixture's clock not moving during the call.
  const std::string t = std::to_string(Now());
  EXPECT_EQ(created.body, R"({"id":")" + id +
                              R"(","slug":"acme","title":"Acme","description":"","visibility":"public",)"
                              R"("timezone":"UTC","ack_gate":true,"ack_fallback_minutes":15,"accent":"",)"
                              R"("support_url":"","has_logo":false,"created_by":")" +
                              owner_.id + R"(","created_at":)" + t + R"(,"updated_at":)" + t +
                              R"(,"components":[],"custom_domain_available":false,"custom_domain":null})" + "\n");
  EXPECT_EQ(Audits(tid_, "status_page.create"), 1);
  // The create also writes a row to the cross-tenant slug registry, which the control store
  // resolves back to this tenant.
  EXPECT_EQ(control::TenantForStatusSlug(*control_, "acme"), tid_);

  vn::testing::Reply off = Call("PUT", "/v1/status-pages/" + id,
                                R"({"slug":"acme","title":"Acme","ack_gate":false,"ack_fallback_minutes":3,)"
                                R"("visibility":"public","timezone":"Europe/Oslo"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_THAT(off.body, HasSubstr(R"("timezone":"Europe/Oslo","ack_gate":false,"ack_fallback_minutes":3)"));
  // A PUT that leaves out the optional fields puts them back to their defaults (UTC, ack_gate
  // true, 15 minutes) rather than keeping the values from the previous PUT.
  vn::testing::Reply reset = Call("PUT", "/v1/status-pages/" + id, R"({"slug":"acme","title":"Acme"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_THAT(reset.body, HasSubstr(R"("timezone":"UTC","ack_gate":true,"ack_fallback_minutes":15)"));
  EXPECT_EQ(Audits(tid_, "status_page.update"), 2);
  // An id the tenant does not have gets the same error on read and on write.
  EXPECT_EQ(Call("GET", "/v1/status-pages/nope").body, Error("unknown status page"));
  EXPECT_EQ(Call("PUT", "/v1/status-pages/nope", R"({"slug":"acme","title":"Acme"})").body,
            Error("unknown status page"));
}

// Each body breaks exactly one rule, and the reply names only that field, rule and message.
TEST_P(StatusPageRoutesTest, TheBodysChecksAnswerOneFieldEach) {
  const std::string slug_format =
      "slug is 3-32 lower-case letters, digits and single hyphens, starting and ending with a letter or digit";
  struct Case {
    std::string body;
    std::string field, rule, message;
  } cases[] = {
      {R"({"slug":"a--b","title":"T"})", "slug", "format", slug_format},
      {R"({"slug":"-ab","title":"T"})", "slug", "format", slug_format},
      {R"({"slug":"Acme","title":"T"})", "slug", "format", slug_format},
      {R"({"slug":"ac\u00e9me","title":"T"})", "slug", "format", slug_format},
      {R"({"slug":"team-vnst","title":"T"})", "slug", "reserved", "that slug is reserved"},
      {R"({"slug":"status","title":"T"})", "slug", "reserved", "that slug is reserved"},
      {R"({"slug":"my-vigilnest-page","title":"T"})", "slug", "reserved", "that slug is reserved"},
      {R"({"slug":"acme","title":"T","visibility":"private"})", "visibility", "portal",
       "a private page is for the team's signed-in members, and this server has no portal to sign in through"},
      {R"({"slug":"acme","title":"T","timezone":"Mars/Olympus"})", "timezone", "timezone",
       R"(timezone is an IANA zone name such as \"Europe/Oslo\", or \"UTC\")"},
      {R"({"slug":"acme","title":"T","accent":"#1F6FEB"})", "accent", "format",
       R"(accent is a lower-case hex colour such as \"#1f6feb\")"},
      {R"({"slug":"acme","title":"T","support_url":"http://example.com/"})", "support_url", "format",
       "support_url is an https URL"},
      {R"({"slug":"acme","title":"T","support_url":"https://u:p@example.com/"})", "support_url", "format",
       "support_url is an https URL"},
  };
  // SCOPED_TRACE labels a failure with the body that caused it, since every case posts to the same
  // route.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    vn::testing::Reply r = Call("POST", "/v1/status-pages", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Field(c.field, c.rule, c.message));
  }
  // "id" is too short for the field rule before it could be reserved.
  vn::testing::Reply short_slug = Call("POST", "/v1/status-pages", R"({"slug":"id","title":"T"})");
  EXPECT_EQ(short_slug.status, 400);
  EXPECT_THAT(short_slug.body, HasSubstr(R"("field":"slug","rule":"min")"));
  // An out-of-range fallback is refused under the "lte" rule, and only the field and rule are
  // checked, not the message.
  vn::testing::Reply fallback =
      Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"T","ack_fallback_minutes":1441})");
  EXPECT_EQ(fallback.status, 400);
  EXPECT_THAT(fallback.body, HasSubstr(R"("field":"ack_fallback_minutes","rule":"lte")"));
  // None of the refused creates left anything behind: there is no page in the tenant's store and
  // no row in the control database's slug registry.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM status_pages"), 0);
  EXPECT_EQ(control_->DB().QueryRow("SELECT COUNT(*) FROM status_slugs").Int(0), 0);

  // A lower-case accent and an upper-case "HTTPS" scheme are accepted, and support_url is echoed
  // back exactly as sent.
  vn::testing::Reply ok = Call("POST", "/v1/status-pages",
                               R"({"slug":"acme","title":"T","accent":"#1f6feb","support_url":"HTTPS://example.com/x"})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr(R"("accent":"#1f6feb","support_url":"HTTPS://example.com/x")"));
}

TEST_P(StatusPageRoutesTest, AnUpdateKeepsACurrentSlugThatHasSinceBecomeReserved) {
  const std::string id = Create("acme");
  // The store is written directly to give the page a slug that validation now refuses; the
  // statement touches every page, and only this one exists.
  StoreExec("UPDATE status_pages SET slug = 'status'");
  // Resending the page's current slug passes, so the reserved check applies only when a slug is
  // being changed.
  vn::testing::Reply kept = Call("PUT", "/v1/status-pages/" + id, R"({"slug":"status","title":"T"})");
  EXPECT_EQ(kept.status, 200) << kept.body;
}

TEST_P(StatusPageRoutesTest, SlugsAreUniqueAcrossTenantsAndFollowTheirPages) {
  const std::string id = Create("acme");
  auto [other_tid, other_key] = OtherTeam();
  // The registry spans tenants, so a second team is refused the slug with 409 even though its own
  // store has no page by that name.
  vn::testing::Reply taken = Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"T"})", other_key);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, Error("that slug is taken"));

  // A second page of the same tenant: the store refuses, and the first
  // page keeps its registration.
  vn::testing::Reply twice = Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"T"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, Error("that slug is taken"));
  EXPECT_EQ(control::TenantForStatusSlug(*control_, "acme"), tid_);

  // A change of slug refused by the store adds no registration.
  const std::string id2 = Create("beta");
  // The refused rename leaves "beta" registered to this tenant, so the failed change neither lost
  // the old claim nor kept the new one.
  EXPECT_EQ(Call("PUT", "/v1/status-pages/" + id2, R"({"slug":"acme","title":"T"})").status, 409);
  EXPECT_EQ(control::TenantForStatusSlug(*control_, "beta"), tid_);

  // A change of slug releases the old one and points the domain row on.
  control::SetStatusDomain(*control_, tid_, id, "acme", "status.acme.com", Now());
  vn::testing::Reply moved = Call("PUT", "/v1/status-pages/" + id, R"({"slug":"acme-2","title":"T"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_THAT(moved.body, HasSubstr(R"("custom_domain":{"domain":"status.acme.com","status":"pending",)"
                                    R"("txt_name":"_vigilnest-verify.status.acme.com","txt_value":"vigilnest-verify=)"));
  EXPECT_EQ(control::TenantForStatusSlug(*control_, "acme"), std::nullopt);
  EXPECT_EQ(control::StatusDomainForPage(*control_, tid_, id)->Slug, "acme-2");
  // The released slug is free again in the registry, so the other tenant's create now succeeds.
  EXPECT_EQ(Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"T"})", other_key).status, 201);

  // Delete frees the slug and the domain row.
  vn::testing::Reply deleted = Call("DELETE", "/v1/status-pages/" + id);
  EXPECT_EQ(deleted.status, 204);
  // Delete answers 204 with an empty body; deleting the same id again reports an unknown page.
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(control::TenantForStatusSlug(*control_, "acme-2"), std::nullopt);
  EXPECT_EQ(control::StatusDomainForPage(*control_, tid_, id), std::nullopt);
  EXPECT_EQ(Audits(tid_, "status_page.delete"), 1);
  EXPECT_EQ(Call("DELETE", "/v1/status-pages/" + id).body, Error("unknown status page"));
}

// A create that the store refuses because a page of the tenant already bears
// the slug leaves the registration alone, even when this request's claim was
// the one that wrote it: a concurrent create of the same slug may have
// committed that page on the strength of it.
TEST_P(StatusPageRoutesTest, ARefusedCreateKeepsTheRegistrationAnotherPageOfTheTenantNeeds) {
  {
    // The page is created straight through the store, skipping the handler, so no registration
    // exists yet. The block's braces end the lease before the request below takes the tenant's
    // store.
    control::Lease lease = manager_->Acquire(tid_);
    store::StatusPage p;
    p.Slug = "acme";
    p.Title = "T";
    p.Visibility = "public";
    p.Timezone = "UTC";
    lease.Store().CreateStatusPage(p, Now());
  }
  ASSERT_EQ(control::TenantForStatusSlug(*control_, "acme"), std::nullopt);
  vn::testing::Reply twice = Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"T"})");
  EXPECT_EQ(twice.status, 409);
  // The refused create's claim is kept, and it now points at the tenant whose store holds the
  // page.
  EXPECT_EQ(control::TenantForStatusSlug(*control_, "acme"), tid_);
}

// Every page of the tenant has its registration, and every registration of
// the tenant belongs to one of its pages.
void ExpectPagesAndRegistrationsAgree(control::Control& control, control::Manager& manager, const std::string& tid) {
  std::vector<std::string> slugs;
  {
    // Collects the slugs under a lease and releases it before querying the registry.
    control::Lease lease = manager.Acquire(tid);
    for (const store::StatusPage& p : lease.Store().ListStatusPages()) slugs.push_back(p.Slug);
  }
  for (const std::string& slug : slugs) EXPECT_EQ(control::TenantForStatusSlug(control, slug), tid) << slug;
  std::vector<std::string> registered;
  for (const dialect::Row& row : control.DB().Query("SELECT slug FROM status_slugs WHERE tenant_id = ? ORDER BY slug",
                                                    {tid})) {
    registered.push_back(row.Text(0));
  }
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(registered, slugs);
}

// Runs `calls` at once, each on its own thread, released together.
void AllAtOnce(const std::vector<std::function<void()>>& calls) {
  // The latch counts one arrival per call, so no thread runs its call until every thread has
  // started. With no calls, no thread starts and nothing is waited on.
  std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::thread> threads;
  for (const std::function<void()>& call : calls) {
    // `call` is captured by reference; this is sound because every thread is joined before the
    // function returns.
    threads.emplace_back([&start, &call] {
      start.arrive_and_wait();
      call();
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST_P(StatusPageRoutesTest, ConcurrentCreatesOfOneSlugLeaveOnePageWithItsRegistration) {
  constexpr int kRounds = 12;
  constexpr int kCreates = 8;
  Handler();  // built before the threads share it
  for (int round = 0; round < kRounds; ++round) {
    const std::string slug = "race-" + std::to_string(round);
    SCOPED_TRACE(slug);
    std::vector<vn::testing::Reply> replies(kCreates);
    std::vector<std::function<void()>> calls;
    for (int i = 0; i < kCreates; ++i) {
      // Each thread writes only its own slot of `replies`, so the threads never write the same
      // element.
      calls.push_back([&, i] { replies[i] = Call("POST", "/v1/status-pages", R"({"slug":")" + slug + R"(","title":"T"})"); });
    }
    AllAtOnce(calls);
    int created = 0;
    for (const vn::testing::Reply& r : replies) {
      if (r.status == 201) {
        ++created;
      } else {
        // Every loser must get the plain "taken" conflict, not a server error.
        EXPECT_EQ(r.body, Error("that slug is taken"));
      }
    }
    EXPECT_EQ(created, 1);
    ExpectPagesAndRegistrationsAgree(*control_, *manager_, tid_);
  }
}

// A page deleted or renamed while other requests create a page of its slug:
// whichever page ends up with the slug keeps its registration.
TEST_P(StatusPageRoutesTest, ASlugFreedWhileOthersCreateItStaysRegisteredToItsNewPage) {
  constexpr int kRounds = 8;
  Handler();  // built before the threads share it
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds delete the page and odd rounds rename it to slug + "-x", racing against three
    // creates of the freed slug.
    const bool rename = round % 2 == 1;
    const std::string slug = "swap-" + std::to_string(round);
    SCOPED_TRACE(slug + (rename ? " renamed" : " deleted"));
    const std::string id = Create(slug);
    std::vector<std::function<void()>> calls;
    calls.push_back([&] {
      vn::testing::Reply r = rename ? Call("PUT", "/v1/status-pages/" + id, R"({"slug":")" + slug + R"(-x","title":"T"})")
                                    : Call("DELETE", "/v1/status-pages/" + id);
      EXPECT_EQ(r.status, rename ? 200 : 204) << r.body;
    });
    // Whether these creates win or lose depends on timing, so their replies go unchecked; only the
    // invariant afterwards is tested.
    for (int i = 0; i < 3; ++i) {
      calls.push_back([&] { Call("POST", "/v1/status-pages", R"({"slug":")" + slug + R"(","title":"T"})"); });
    }
    AllAtOnce(calls);
    ExpectPagesAndRegistrationsAgree(*control_, *manager_, tid_);
    // Start each round under the page cap.
    std::vector<std::string> ids;
    {
      control::Lease lease = manager_->Acquire(tid_);
      for (const store::StatusPage& p : lease.Store().ListStatusPages()) ids.push_back(p.ID);
    }
    // Each round can leave up to four pages (the renamed page plus three new ones), so deleting
    // all of them keeps later rounds below the 20-page cap.
    for (const std::string& page : ids) EXPECT_EQ(Call("DELETE", "/v1/status-pages/" + page).status, 204);
  }
  ExpectPagesAndRegistrationsAgree(*control_, *manager_, tid_);
}

TEST_P(StatusPageRoutesTest, TheTwentyFirstPageIsRefusedWithoutARegistration) {
  for (int i = 0; i < 20; ++i) Create("page-" + std::to_string(i));
  // With 20 pages in place, the 21st is refused with 429, and its slug is not left registered.
  vn::testing::Reply over = Call("POST", "/v1/status-pages", R"({"slug":"page-20","title":"T"})");
  EXPECT_EQ(over.status, 429);
  EXPECT_THAT(over.body, StartsWith(R"({"error":"max_status_pages: )"));
  EXPECT_EQ(control::TenantForStatusSlug(*control_, "page-20"), std::nullopt);
}

TEST_P(StatusPageRoutesTest, TheLogoIsSniffedAndBounded) {
  const std::string id = Create("acme");
  const std::string path = "/v1/status-pages/" + id + "/logo";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } refusals[] = {
      {png(131073), 413, Error("a logo is at most 128 KiB")},
      {png(10 * 1024 * 1024), 413, Error("a logo is at most 128 KiB")},
      {"", 400, Error("the logo is empty")},
      {"GIF89a" + std::string(100, 'x'), 415, Error("a logo is a PNG, JPEG or WebP image")},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", 415, Error("a logo is a PNG, JPEG or WebP image")},
  };
  for (const Case& c : refusals) {
    // The first 8 bytes are enough to tell the cases apart in a failure trace, and substr is safe
    // to call on the empty body.
    SCOPED_TRACE(c.body.substr(0, 8));
    vn::testing::Reply r = Call("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(Call("GET", path).body, Error("this page has no logo"));
  EXPECT_EQ(Audits(tid_, "status_page.logo_set"), 0);

  // Exactly 131072 bytes is accepted, so the 128 KiB limit is inclusive.
  vn::testing::Reply set = Call("PUT", path, png(131072));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_THAT(set.body, HasSubstr(R"("has_logo":true)"));
  // The explicit length of 16 keeps the NUL bytes inside the RIFF size field; without it the
  // string would end after "RIFF\x10".
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(20, 'x');
  ASSERT_EQ(Call("PUT", path, webp).status, 200);
  vn::testing::Reply got = Call("GET", path);
  EXPECT_EQ(got.status, 200);
  // The second PUT replaced the PNG, and the logo comes back byte for byte, with a content type
  // taken from the WebP bytes.
  EXPECT_EQ(got.body, webp);
  EXPECT_EQ(got.header.Get("Content-Type"), "image/webp");
  EXPECT_EQ(got.header.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");

  EXPECT_EQ(Call("DELETE", path).status, 204);
  // Deleting a logo that is already gone still answers 204.
  EXPECT_EQ(Call("DELETE", path).status, 204);
  EXPECT_EQ(Call("GET", path).body, Error("this page has no logo"));
  EXPECT_EQ(Call("PUT", "/v1/status-pages/nope/logo", png(100)).body, Error("unknown status page"));
}

TEST_P(StatusPageRoutesTest, AProjectLimitedViewerSeesOnlyItsBindings) {
  const std::string id = Create("acme");
  {
    control::Lease lease = manager_->Acquire(tid_);
    config::Rule rule;
    rule.name = "errors";
    rule.match.min_level = 400;
    // The same rule name in two projects lets one component bind to both.
    for (const char* project : {"web", "api"}) lease.Store().CreateRule(project, rule, Now());
  }
  vn::testing::Reply c = Call("POST", "/v1/status-pages/" + id + "/components",
                              R"({"name":"API","bindings":[{"project":"web","rule":"errors","impact":"major"},)"
                              R"({"project":"api","rule":"errors","impact":"major"}]})");
  ASSERT_EQ(c.status, 201) << c.body;
  // A component with no bindings, so the viewer's component list is checked to include components
  // that have no project at all.
  Call("POST", "/v1/status-pages/" + id + "/components", R"({"name":"Bare"})");
  // A viewer limited to the "web" project.
  const std::string viewer = MemberKey("viewer", "viewer", std::vector<std::string>{"web"}, "viewer");
  vn::testing::Reply list = Call("GET", "/v1/status-pages", "", viewer);
  ASSERT_EQ(list.status, 200) << list.body;
  base::JsonValue pages = Parse(list);
  ASSERT_EQ(pages.Find("status_pages")->size(), 1u);
  const base::JsonValue& comps = *pages.Find("status_pages")->Items()[0].Find("components");
  // The limited viewer still sees both components, but the first one shows only its "web" binding.
  ASSERT_EQ(comps.size(), 2u);
  ASSERT_EQ(comps.Items()[0].Find("bindings")->size(), 1u);
  EXPECT_EQ(comps.Items()[0].Find("bindings")->Items()[0].Find("project")->Text(), "web");
  // The single-page read filters the same way: "api" appears nowhere in the body.
  EXPECT_EQ(Call("GET", "/v1/status-pages/" + id, "", viewer).body.find("\"api\""), std::string::npos);
  vn::testing::Reply write = Call("PUT", "/v1/status-pages/" + id, R"({"slug":"acme","title":"T"})", viewer);
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(write.body, Error("not available to project-limited members"));
  // The owner sees both bindings.
  EXPECT_THAT(Call("GET", "/v1/status-pages/" + id).body, HasSubstr(R"("project":"api")"));
}

// Runs every test of the fixture once for each database engine.
VN_INSTANTIATE_ENGINES(StatusPageRoutesTest);

}  // namespace
}  // namespace vn::server
