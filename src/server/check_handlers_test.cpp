/*
 * Tests the project check routes end to end against every storage engine, through a fixture that
 * seeds project "web" with sources "s" and "t" and a fake resolver. The cases cover create, read,
 * list, update and delete, admission refusals and their statuses, plan limits and closed plans,
 * automatic single-placement, and secret warnings with redaction for viewers. The resolver records
 * every host it is asked about, so a test can prove that an address literal is judged without a
 * lookup. Each test changes the plan through Plan and seeds store rows through a manager Lease
 * before calling the routes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/control.h"
#include "control/manager.h"
#include "server/tenant_routes_test_fixture.h"
#include "testing/engines.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CheckRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // When the base fixture skips, nothing further is set up.
    if (IsSkipped()) return;
    // A loopback stand-in for DNS: only these names resolve.
    server_->SetTargetResolver([this](const base::Context&, const std::string& host) {
      asked_.push_back(host);
      auto it = dns_.find(host);
      if (it == dns_.end()) throw base::Error::Sentinel("no such host");
      return it->second;
    });
    // The enterprise plan keeps quota limits out of the default cases; the plan-limit tests switch
    // to "free" or "review".
    Plan("enterprise");
    control::Lease lease = manager_->Acquire(tid_);
    // Two sources let the cases cover multi-source checks, single-placement refusal and placement
    // choice.
    for (const char* s : {"s", "t"}) lease.Store().CreateSource("web", s, false, 1);
  }

  void Plan(const std::string& plan) {
    control_->SetTenantPlan(tid_, plan);
    // The quota is refreshed after each plan change so that the next request sees the new limits.
    manager_->RefreshQuota(tid_);
  }

  vn::testing::Reply Post(const std::string& body, const std::string& key = "") {
    return Call("POST", "/v1/projects/web/checks", body, key);
  }

  std::map<std::string, std::vector<std::string>> dns_{{"example.com", {"93.184.216.34"}}};
  std::vector<std::string> asked_;
};

// Sets no timeout_seconds, so the created answer shows the store default of 10.
constexpr const char* kHTTP = R"({"name":"w","addon":"httpcheck","with":{"url":"https://example.com/"},)"
                              R"("interval_seconds":300,"sources":["s"]})";

TEST_P(CheckRoutesTest, CreateReadListUpdateDelete) {
  EXPECT_EQ(Call("GET", "/v1/projects/web/checks").body, "{\"checks\":[]}\n");
  vn::testing::Reply created = Post(kHTTP);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body, StartsWith(R"({"name":"w","addon":"httpcheck","with":{"url":"https://example.com/"},)"
                                       R"("interval_seconds":300,"timeout_seconds":10,"sources":["s"],)"
                                       R"("enabled":true,"placement_note":"","created_at":)"));
  EXPECT_EQ(AuditDetail(tid_, "check.create"), "web/w");
  // The second and the third post are both duplicates of "w", so each is refused with 409.
  EXPECT_EQ(Post(kHTTP).body, Error("a check with that name already exists"));
  EXPECT_EQ(Post(kHTTP).status, 409);

  vn::testing::Reply nope = Post(R"({"name":"x","addon":"httpcheck","with":{"url":"https://example.com/"},)"
                                 R"("interval_seconds":300,"sources":["nope"]})");
  EXPECT_EQ(nope.status, 422);
  // The unknown source is reported as a problem with status 422, not as a field error.
  EXPECT_EQ(nope.body, "{\"error\":\"request could not be processed\",\"errors\":[\"unknown source \\\"nope\\\"\"]}\n");

  EXPECT_THAT(Call("GET", "/v1/projects/web/checks/w").body, StartsWith(R"({"name":"w",)"));
  EXPECT_EQ(Call("GET", "/v1/projects/web/checks/nope").body, Error("unknown check"));
  EXPECT_THAT(Call("GET", "/v1/projects/web/checks").body, StartsWith(R"({"checks":[{"name":"w",)"));

  // The body is incomplete, but the name test comes first and answers 400.
  vn::testing::Reply renamed = Call("PUT", "/v1/projects/web/checks/w", R"({"name":"v","addon":"httpcheck"})");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(renamed.body, Error("a check's name is immutable; delete and recreate to rename"));
  // kHTTP names "w" while the path names "gone", so the name test refuses it before any lookup.
  vn::testing::Reply missing = Call("PUT", "/v1/projects/web/checks/gone", kHTTP);
  EXPECT_EQ(missing.status, 400) << "the body names another check";
  std::string body = kHTTP;
  // 11 is the length of `"name":"w",`; without a name, the body takes "gone" from the path, and
  // the update finds no such check, so it answers 404.
  body.replace(body.find(R"("name":"w",)"), 11, "");
  missing = Call("PUT", "/v1/projects/web/checks/gone", body);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Error("unknown check"));

  // alert_if added creates the rule; removed, the rule is detached and kept.
  std::string alerting = body;
  // Inserted just before the closing brace.
  alerting.insert(alerting.size() - 1, R"(,"alert_if":{"down_from":1})");
  vn::testing::Reply up = Call("PUT", "/v1/projects/web/checks/w", alerting);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_THAT(up.body, HasSubstr(R"("alert_if":{"down_from":1})"));
  EXPECT_THAT(up.body, HasSubstr(R"("alert_rule":"w is down")"));
  // The rule name "w is down" is URL-encoded in the path.
  EXPECT_EQ(Call("GET", "/v1/projects/web/rules/w%20is%20down").status, 200);
  up = Call("PUT", "/v1/projects/web/checks/w", body);
  // Dropping alert_if detaches the rule without deleting it, as the following GET confirms.
  EXPECT_THAT(up.body, HasSubstr(R"("detached_rule":"w is down")"));
  EXPECT_EQ(Call("GET", "/v1/projects/web/rules/w%20is%20down").status, 200);
  EXPECT_EQ(AuditDetail(tid_, "check.update"), "web/w");

  EXPECT_EQ(Call("DELETE", "/v1/projects/web/checks/w").body, "{\"deleted\":true}\n");
  // A second delete finds nothing and answers 404.
  EXPECT_EQ(Call("DELETE", "/v1/projects/web/checks/w").body, Error("unknown check"));
  EXPECT_EQ(AuditDetail(tid_, "check.delete"), "web/w");
}

TEST_P(CheckRoutesTest, AdmissionRefusalsAndTheirStatus) {
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string want;  // a part of the body
  };
  const std::vector<Case> cases = {
      {"a loopback target", R"({"name":"a","addon":"httpcheck","with":{"url":"http://127.0.0.1/"},)"
                            R"("interval_seconds":60,"sources":["s"]})",
       422, R"({"error":"request could not be processed","errors":["with.url: target refused"]})"},
      {"decimal loopback", R"({"name":"a","addon":"httpcheck","with":{"url":"http://2130706433/"},)"
                           R"("interval_seconds":60,"sources":["s"]})",
       422, "with.url: target refused"},
      {"a name that does not resolve", R"({"name":"a","addon":"tcpcheck","with":{"address":"nowhere.test:22"},)"
                                       R"("interval_seconds":60,"sources":["s"]})",
       422, "with.address: target could not be resolved"},
      {"a local-only kind", R"({"name":"a","addon":"logwatch","interval_seconds":60,"sources":["s"]})", 400,
       R"("rule":"local_only")"},
      {"two sources for a single-placement kind",
       R"({"name":"a","addon":"domainexpiry","with":{"domain":"example.com"},"sources":["s","t"]})", 422,
       R"("rule":"single_placement")"},
      {"a validation error", R"({"name":"a","addon":"httpcheck","interval_seconds":1,"sources":["s"]})", 400,
       R"("error":"validation failed")"},
      {"malformed JSON", R"({"name":)", 400, "malformed JSON body"},
  };
  // asked_ is cleared per case so that only this post's lookups are recorded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asked_.clear();
    vn::testing::Reply reply = Post(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(c.want));
  }
  // No refusal stored anything.
  EXPECT_EQ(Call("GET", "/v1/projects/web/checks").body, "{\"checks\":[]}\n") << "nothing stored";
  asked_.clear();
  Post(cases[0].body);
  EXPECT_TRUE(asked_.empty()) << "an address literal is judged without a lookup";
}

TEST_P(CheckRoutesTest, AHugeWithIsRefusedAndNothingStored) {
  std::string with = "{";
  // 10000 keys make `with` too large, and the refusal names the "with" field.
  for (int i = 0; i < 10000; ++i) with += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  with += "}";
  vn::testing::Reply reply = Post(R"({"name":"a","addon":"httpcheck","with":)" + with +
                                  R"(,"interval_seconds":60,"sources":["s"]})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_THAT(reply.body, HasSubstr(R"("field":"with")"));
  EXPECT_EQ(Call("GET", "/v1/projects/web/checks").body, "{\"checks\":[]}\n");
}

TEST_P(CheckRoutesTest, FreePlanLimitsAnswer429WithoutRetryAfter) {
  Plan("free");
  vn::testing::Reply browser =
      Post(R"({"name":"b","addon":"browsercheck","with":{"url":"https://example.com/","script":"x"},)"
           R"("interval_seconds":300,"sources":["s"]})");
  EXPECT_EQ(browser.status, 429) << browser.body;
  EXPECT_EQ(browser.body,
            Error("slot_budget: this check costs 4.00 slots and 0.00 of this plan's 3.00 are in use"));
  EXPECT_FALSE(browser.header.Has("Retry-After"));
  std::string fast = kHTTP;
  // 299 seconds is one below the free plan's floor of 300.
  fast.replace(fast.find("300"), 3, "299");
  EXPECT_EQ(Post(fast).body,
            Error("min_check_interval_seconds: interval_seconds 299 is below this plan's floor of 300 seconds"));
  for (int i = 0; i < 5; ++i) {
    std::string body = kHTTP;
    // Checks c0 to c4 fill the free plan's five; the sixth post, as "w", is refused.
    body.replace(body.find(R"("w")"), 3, "\"c" + std::to_string(i) + "\"");
    ASSERT_EQ(Post(body).status, 201) << i;
  }
  vn::testing::Reply sixth = Post(kHTTP);
  EXPECT_EQ(sixth.body, Error("max_checks: this plan allows 5 checks and 5 exist"));
  EXPECT_FALSE(sixth.header.Has("Retry-After"));
}

TEST_P(CheckRoutesTest, AClosedPlanRefusesNewChecksAndRepointingOnly) {
  ASSERT_EQ(Post(kHTTP).status, 201);
  Plan("review");
  // Answered 429 before the malformed body is decoded.
  vn::testing::Reply closed = Post("{not json");
  EXPECT_EQ(closed.status, 429) << "answered before the body is read";
  EXPECT_THAT(closed.body, HasSubstr("closed_checks: "));
  std::string slower = kHTTP;
  slower.replace(slower.find("300"), 3, "600");
  // The interval is not compared in checkRepoints, so the update passes the closed plan.
  EXPECT_EQ(Call("PUT", "/v1/projects/web/checks/w", slower).status, 200) << "the interval never re-points";
  std::string repeated = slower;
  // sameSourceSet dedupes, so this is not repointing; validation then refuses the repeated source
  // with 400.
  repeated.replace(repeated.find(R"(["s"])"), 5, R"(["s","s"])");
  EXPECT_EQ(Call("PUT", "/v1/projects/web/checks/w", repeated).status, 400) << "a repeated source fails validation";
  std::string elsewhere = slower;
  // The URL in `with` changes, which is repointing, so the closed plan refuses it with 429.
  elsewhere.replace(elsewhere.find("example.com/"), 12, "example.com/x");
  EXPECT_EQ(Call("PUT", "/v1/projects/web/checks/w", elsewhere).status, 429);
}

TEST_P(CheckRoutesTest, SinglePlacementPicksTheLiveAgentReportingTheKind) {
  // There are no sources or interval; the answer shows the store defaults of 86400 and 30, and the
  // client's placement_note is replaced.
  const std::string expiry = R"({"name":"e","addon":"domainexpiry","with":{"domain":"example.com"},)"
                             R"("placement_note":"from the client"})";
  vn::testing::Reply unplaced = Post(expiry);
  ASSERT_EQ(unplaced.status, 201) << unplaced.body;
  EXPECT_THAT(unplaced.body, HasSubstr(R"("interval_seconds":86400,"timeout_seconds":30,"sources":[])"));
  EXPECT_THAT(unplaced.body, HasSubstr("no live agent in this project reports domainexpiry"));
  EXPECT_EQ(Call("DELETE", "/v1/projects/web/checks/e").status, 200);
  {
    control::Lease lease = manager_->Acquire(tid_);
    // Both sources get tokens and are seen now, but only "t" reports domainexpiry, so placement
    // picks "t".
    for (const char* s : {"s", "t"}) ASSERT_TRUE(lease.Store().MintAgentToken("web", s, 1));
    lease.Store().RecordSourceAddons({"web", "t", false}, {"domainexpiry"});
    lease.Store().RecordSourceAddons({"web", "s", false}, {"tcpcheck"});
    lease.Store().DB().Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES ('web', 's', ?), "
                            "('web', 't', ?)",
                            {Now(), Now()});
  }
  vn::testing::Reply placed = Post(expiry);
  ASSERT_EQ(placed.status, 201) << placed.body;
  EXPECT_THAT(placed.body, HasSubstr(R"("sources":["t"],"enabled":true,"placement_note":"")"));
}

TEST_P(CheckRoutesTest, CredentialLiteralsAreWarnedAboutAndRedactedForViewers) {
  const std::string body = R"({"name":"h","addon":"httpcheck","with":{"url":"https://example.com/",)"
                           R"("headers":{"Authorization":"Bearer abcdefgh12345"}},"interval_seconds":60,)"
                           R"("sources":["s"]})";
  vn::testing::Reply created = Post(body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body,
              HasSubstr(R"("secret_warnings":[{"field":"with.headers.Authorization","kind":"bearer token"}]})"));
  // The owner's key has checks:write and sees the literal as stored.
  EXPECT_THAT(Call("GET", "/v1/projects/web/checks/h").body, HasSubstr("Bearer abcdefgh12345"));
  const std::string viewer = MemberKey("vera", "viewer");
  vn::testing::Reply seen = Call("GET", "/v1/projects/web/checks/h", "", viewer);
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_THAT(seen.body, HasSubstr(R"("headers":{"Authorization":"[redacted]"})"));
  EXPECT_THAT(Call("GET", "/v1/projects/web/checks", "", viewer).body, Not(HasSubstr("abcdefgh12345")));
  // The viewer may read the check but not delete it.
  EXPECT_EQ(Call("DELETE", "/v1/projects/web/checks/h", "", viewer).status, 403);
}

TEST_P(CheckRoutesTest, SecretWarningsComeInKeyOrderAndSkipTemplates) {
  // "z-bearer" matches a pattern and "X-Password" a key name; the template, "plain" under "tokens"
  // and the empty "a-token" give nothing. X sorts before z in byte order.
  const std::string body = R"({"name":"h","addon":"httpcheck","with":{"url":"https://example.com/",)"
                           R"("headers":{"z-bearer":"Bearer abcdefgh12345","X-Password":"hunter2",)"
                           R"("c_password":"{{PASSWORD}}","tokens":"plain","a-token":""}},)"
                           R"("interval_seconds":60,"sources":["s"]})";
  vn::testing::Reply created = Post(body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body, HasSubstr(R"("secret_warnings":[{"field":"with.headers.X-Password","kind":)"
                                      R"("secret key name"},{"field":"with.headers.z-bearer","kind":"bearer token"}]})"));
}

TEST_P(CheckRoutesTest, SyntheticChecksWarnOfSourcesWhoseAgentIsTooOld) {
  {
    control::Lease lease = manager_->Acquire(tid_);
    // "s" is below the synthetic addon's floor of 0.4.0, while "t" at 0.4.1 meets it, so only "s"
    // is warned about.
    lease.Store().RecordSourceAgentVersion({"web", "s", false}, "0.3.2");
    lease.Store().RecordSourceAgentVersion({"web", "t", false}, "0.4.1");
  }
  vn::testing::Reply created = Post(R"({"name":"flow","addon":"synthetic",)"
                                    R"("with":{"steps":[{"url":"https://example.com/"}]},)"
                                    R"("interval_seconds":300,"sources":["s","t"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_THAT(created.body,
              HasSubstr(R"("warnings":["source \"s\" runs addons agent 0.3.2; the synthetic addon needs addons agent )"
                        R"(0.4.0 or later, and an older agent reports it as an unknown addon. Upgrade the agent on )"
                        R"(that host."])"));
  // Other kinds have no floor.
  vn::testing::Reply plain = Post(kHTTP);
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_THAT(plain.body, Not(HasSubstr("addons agent")));
}

// Runs every TEST_P once per storage engine.
VN_INSTANTIATE_ENGINES(CheckRoutesTest);

}  // namespace
}  // namespace vn::server
