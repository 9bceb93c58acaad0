// The SLA routes on both engines: the period and format checks with every
// field error at once, the 366-day bound, and the CSV form with its formula
// guard and shortest numbers.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "base/json.h"
#include "config/check.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// Runs on each engine as a tenant on the enterprise plan, with helpers that add check "home" and
// write its hourly buckets straight into the store.
class SLARoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // When the base setup skipped the test, the plan change below is not made.
    if (IsSkipped()) return;
    // The enterprise plan's request budget covers every call of a test.
    control_->SetTenantPlan(tid_, "enterprise");
    // The quota is refreshed after the plan change so that the manager uses the new plan for this
    // test's calls.
    manager_->RefreshQuota(tid_);
  }

  // An HTTP check "home" of project "web", made at `created`.
  void AddCheck(std::int64_t created) {
    // The lease is held until AddCheck returns, and the check is created through its store.
    control::Lease lease = manager_->Acquire(tid_);
    config::Check c;
    c.name = "home";
    c.addon = "httpcheck";
    c.with["url"] = base::JsonValue::String("https://example.com/");
    c.interval_seconds = 300;
    lease.Store().CreateCheck("web", created, c);
  }
  // One hourly row of check "home" from source "s".
  void AddHour(std::int64_t start, int runs, int up, int down) {
    // Writes one hour bucket (grain 3600) with degraded, errors and latency columns at zero.
    // Callers pass hour-aligned starts such as x - x % 3600.
    StoreExec("INSERT INTO check_buckets (project, check_name, source, grain, bucket_start, runs, up, degraded, down, "
              "errors, latency_sum, latency_count, latency_max) VALUES ('web', 'home', 's', 3600, " +
              std::to_string(start) + ", " + std::to_string(runs) + ", " + std::to_string(up) + ", 0, " +
              std::to_string(down) + ", 0, 0, 0, 0)");
  }
};

TEST_P(SLARoutesTest, ThePeriodAndFormatAreChecked) {
  const std::string now = std::to_string(Now());
  // An empty body means only the status is checked. The 366-day bound is 366 × 86400 = 31622400
  // seconds: a from exactly that far back is accepted, and one second more gives 422. An empty
  // "to=" still counts as given and clashes with period. A from in the future is reported against
  // field "to". A request with both a bad format and a bad period gets two errors in one answer,
  // format first.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"period=7d&from=1", 400,
       R"({"error":"validation failed","fields":[{"field":"period","rule":"excluded_with",)"
       R"("message":"give period or from/to, not both"}]})"},
      {"period=7d&to=", 400,
       R"({"error":"validation failed","fields":[{"field":"period","rule":"excluded_with",)"
       R"("message":"give period or from/to, not both"}]})"},
      {"to=5", 400,
       R"({"error":"validation failed","fields":[{"field":"from","rule":"required",)"
       R"x("message":"give period (7d, 30d or 90d) or from (unix seconds)"}]})x"},
      {"format=CSV&period=1d", 400,
       R"({"error":"validation failed","fields":[{"field":"format","rule":"oneof","message":"format is json or csv"},)"
       R"({"field":"period","rule":"oneof","message":"period is 7d, 30d or 90d"}]})"},
      {"from=x", 400,
       R"({"error":"validation failed","fields":[{"field":"from","rule":"numeric","message":"from must be an integer"}]})"},
      {"from=" + std::to_string(Now() + 10), 400,
       R"({"error":"validation failed","fields":[{"field":"to","rule":"gtfield",)"
       R"("message":"to must be after from, and from before now"}]})"},
      {"from=" + std::to_string(Now() - 31622401), 422,
       R"({"error":"the time range is wider than 366 days; narrow it"})"},
      {"from=" + std::to_string(Now() - 31622400), 200, ""},
      {"period=90d", 200, ""},
  };
  // Each case is sent to all three SLA routes, which share the same checks and messages.
  for (const char* route : {"checks", "components", "response-times"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + "?" + c.query);
      vn::testing::Reply r = Call("GET", std::string("/v1/sla/") + route + "?" + c.query);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (!c.body.empty()) {
        // Error bodies end with a newline that is not part of the expected JSON.
        EXPECT_EQ(r.body, c.body + "\n");
      }
    }
  }
}

TEST_P(SLARoutesTest, ATenantWithoutProjectsAnswersTheTeamRowAlone) {
  Person p = NewPerson("solo");
  std::string tid = NewTeam(p, "Solo");
  // The key belongs to the new team, so these calls see that tenant and not the fixture's.
  std::string key = control_->MintAPIKey(p.id, tid, Now()).Token;
  vn::testing::Reply csv = Call("GET", "/v1/sla/response-times?period=30d&format=csv", "", key);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  // The file name carries from and to in unix seconds; with 30d, from is now minus 2592000.
  EXPECT_EQ(csv.header.Get("Content-Disposition"), "attachment; filename=\"sla-response-times-" +
                                                       std::to_string(Now() - 30 * 86400) + "-" +
                                                       std::to_string(Now()) + ".csv\"");
  // Missing MTTA and MTTR become empty CSV cells, and null in the JSON form below.
  EXPECT_EQ(csv.body, "scope,project,alerts,acknowledged,resolved,mtta_seconds,mttr_seconds\nteam,,0,0,0,,\n");
  vn::testing::Reply json = Call("GET", "/v1/sla/response-times?period=7d", "", key);
  EXPECT_EQ(json.body, R"({"from":)" + std::to_string(Now() - 7 * 86400) + R"(,"to":)" + std::to_string(Now()) +
                           R"(,"team":{"alerts":0,"acknowledged":0,"resolved":0,"mtta_seconds":null,)"
                           R"("mttr_seconds":null},"projects":[]})" "\n");
  // A tenant without checks gets the CSV header line only.
  EXPECT_EQ(Call("GET", "/v1/sla/checks?period=7d&format=csv", "", key).body,
            "project,check,uptime_percent,outages,downtime_seconds,longest_downtime_seconds,judged_runs\n");
}

TEST_P(SLARoutesTest, CSVCellsGuardFormulasAndWriteShortNumbers) {
  AddCheck(Now());
  // This is the start of the last full hour: with now = 7300, 7300 - 100 - 3600 gives 3600.
  AddHour(Now() - Now() % 3600 - 3600, 4, 4, 0);
  vn::testing::Reply csv = Call("GET", "/v1/sla/checks?period=7d&format=csv&project=web");
  ASSERT_EQ(csv.status, 200) << csv.body;
  // The uptime is written as 100, not 100.0: the shortest form of the number.
  EXPECT_EQ(csv.body,
            "project,check,uptime_percent,outages,downtime_seconds,longest_downtime_seconds,judged_runs\n"
            "web,home,100,0,0,0,4\n");
  EXPECT_THAT(Call("GET", "/v1/sla/checks?period=7d&project=web").body,
              HasSubstr(R"({"project":"web","check":"home","uptime_percent":100,)"));

  // A component's title beginning with "=" is guarded in the CSV only.
  vn::testing::Reply page = Call("POST", "/v1/status-pages", R"x({"slug":"acme","title":"=HYPERLINK(1)"})x");
  ASSERT_EQ(page.status, 201) << page.body;
  const std::string pid(Parse(page).Find("id")->Text());
  // The name begins with '-' and holds a comma, so its CSV cell gets a leading quote and is
  // wrapped in double quotes.
  ASSERT_EQ(Call("POST", "/v1/status-pages/" + pid + "/components", R"({"name":"-1,2"})").status, 201);
  vn::testing::Reply comps = Call("GET", "/v1/sla/components?period=7d&format=csv");
  ASSERT_EQ(comps.status, 200) << comps.body;
  // The page title begins with '=' and is written with a leading single quote.
  EXPECT_THAT(comps.body, HasSubstr("," + std::string("'=HYPERLINK(1),")));
  EXPECT_THAT(comps.body, HasSubstr(",\"'-1,2\",,0,0,0,0\n"));
  // The JSON form keeps the title unchanged.
  EXPECT_THAT(Call("GET", "/v1/sla/components?period=7d").body, HasSubstr(R"x("page":"=HYPERLINK(1)")x"));
  EXPECT_EQ(Call("GET", "/v1/sla/components?period=7d&page=nope").body, Error("unknown status page"));
}

TEST_P(SLARoutesTest, ANewCheckIsDownNoLongerThanItExisted) {
  // Made 17 minutes ago, every run since down.
  const std::int64_t created = Now() - 17 * 60;
  AddCheck(created);
  // Every hour from the one holding created up to now is fully down, yet downtime counts only the
  // check's 17 × 60 = 1020 seconds of existence.
  for (std::int64_t hour = created - created % 3600; hour <= Now(); hour += 3600) AddHour(hour, 3, 0, 3);
  vn::testing::Reply r = Call("GET", "/v1/sla/checks?period=7d&project=web");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("outages":1,"downtime_seconds":1020,"longest_downtime_seconds":1020,)"));
}

// Instantiates every test above once per storage engine.
VN_INSTANTIATE_ENGINES(SLARoutesTest);

}  // namespace
}  // namespace vn::server
