/*
 * Drives the log routes end to end through the tenant fixture's handler: refusals with their exact
 * bodies, search, single-line reads and deletion, project-limited access, histogram and facets,
 * the 64-project cap, the live tail and saved views. Lines go straight into the tenant store's
 * logs table through a lease, so each test picks ids, levels, projects and timestamps itself.
 * Every request goes through Req, which first moves the fixture clock a second ahead so the key's
 * rate limit never answers. The waiting-tail test also starts a real front with one handler thread
 * to show that parked tails hold none.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "control/manager.h"
#include "dialect/notifier.h"
#include "http/server.h"
#include "http/test_client.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "testing/eventually.h"

namespace vn::server {
namespace {

class LogRoutesTest : public TeamKeyTest {
 protected:
  // Stores one line of project web, source api; its id.
  std::int64_t AddLine(const std::string& message, std::int64_t created_at = 0, const std::string& project = "web",
                       std::int64_t level = 200) {
    // Zero means now; tests that need a fixed time pass one, such as 5, 10 or 60.
    if (created_at == 0) created_at = Now();
    // One lease covers both statements, so the insert and the MAX(id) read run on the same store.
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().DB().Exec(
        "INSERT INTO logs (project, source, level, message, created_at) VALUES (?, 'api', ?, ?, ?)",
        {project, level, message, created_at});
    // The highest id is the line just inserted, since the tests write nothing else between the two
    // statements.
    return lease.Store().DB().QueryRow("SELECT MAX(id) FROM logs").Int(0);
  }

  // Wakes waiting tails, as ingest does once its lines are committed.
  void WakeTails() { manager_->Acquire(tid_).Store().LogNotifier().Notify(); }

  // A request a second after the previous one, so the key's rate limit
  // never answers; "{since}" in the target stands for an hour ago.
  vn::testing::Reply Req(const std::string& method, std::string target, std::string body = "",
                         const std::string& key = "") {
    // Advancing before every call keeps even back-to-back requests a second apart.
    clock_.Advance(std::chrono::seconds(1));
    if (auto at = target.find("{since}"); at != std::string::npos) {
      // Only the first "{since}" is replaced, 7 being its length; an hour back from Now() covers
      // every line AddLine stamps with Now().
      target.replace(at, 7, std::to_string(Now() - 3600));
    }
    return Call(method, target, std::move(body), key);
  }
};

// One row of the refusal table: the status is always compared, the body only when one is given.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;  // exact, without the trailing newline; empty: not compared
};

// The cases sit on boundaries: since=0&until=31622400 is exactly 366 days (366 × 86400) and
// passes, one second more answers 422, and until equal to since is a 400.
TEST_P(LogRoutesTest, RefusalsAreAnsweredAsWritten) {
  // limit=9223372036854775808 is one past the largest int64 and is refused with 400; ids such as
  // 12abc, -5 and 0 answer 404 like any missing line.
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/logs", 400,
       R"j({"error":"validation failed","fields":[{"field":"since","rule":"required","message":"since is required (unix seconds)"}]})j"},
      {"GET", "/v1/logs?since=0&until=31622401", 422, R"j({"error":"the time range is wider than 366 days; narrow it"})j"},
      {"GET", "/v1/logs?since=0&until=31622400", 200, ""},
      {"GET", "/v1/logs?since={since}&q=host:%3Ea", 422, R"j({"error":"host: takes a value, not a comparison","offset":5})j"},
      {"GET", "/v1/logs?since={since}&q=%22abc", 422, R"j({"error":"unterminated quote","offset":0})j"},
      {"GET", "/v1/logs?since=5&until=5", 400,
       R"j({"error":"validation failed","fields":[{"field":"until","rule":"gtfield","message":"until must be after since"}]})j"},
      {"GET", "/v1/logs?since={since}&order=DESC&count=TRUE", 400,
       R"j({"error":"validation failed","fields":[{"field":"order","rule":"oneof","message":"order must be desc or asc"},{"field":"count","rule":"oneof","message":"count takes true or false"}]})j"},
      {"GET", "/v1/logs?since={since}&before=3&after=4", 400,
       R"j({"error":"validation failed","fields":[{"field":"before","rule":"excluded_with","message":"give before or after, not both"}]})j"},
      {"GET", "/v1/logs?since={since}&before=3&order=asc", 400,
       R"j({"error":"validation failed","fields":[{"field":"before","rule":"excluded_with","message":"before pages order=desc; use after with order=asc"}]})j"},
      {"GET", "/v1/logs?since={since}&source=web%2F", 400,
       R"j({"error":"validation failed","fields":[{"field":"source","rule":"format","message":"source is project/name with each part URL-encoded, or a bare name"}]})j"},
      {"GET", "/v1/logs?since={since}&limit=501", 400, ""},
      {"GET", "/v1/logs?since={since}&limit=9223372036854775808", 400, ""},
      {"GET", "/v1/logs?since=-9223372036854775808", 400, ""},
      {"GET", "/v1/logs?since={since}&project=nope", 404, R"j({"error":"unknown project"})j"},
      {"GET", "/v1/logs/12abc", 404, R"j({"error":"unknown log line"})j"},
      {"GET", "/v1/logs/-5", 404, R"j({"error":"unknown log line"})j"},
      {"GET", "/v1/logs/999", 404, R"j({"error":"unknown log line"})j"},
      {"GET", "/v1/logs/1?before=101", 400, ""},
      {"DELETE", "/v1/logs/0", 404, R"j({"error":"unknown log line"})j"},
      {"GET", "/v1/projects/web/logtail?q=user:bob", 422,
       R"j({"error":"key terms such as name:value are not supported on the live tail; search them with GET /v1/logs"})j"},
      {"GET", "/v1/logtail?q=user:bob", 422, ""},
      {"GET", "/v1/projects/web/logtail?limit=201", 400, ""},
      {"GET", "/v1/projects/web/logtail?wait=61", 400, ""},
      {"GET", "/v1/projects/web/logtail?min_level=-1", 400, ""},
      {"GET", "/v1/logtail?projects=web,,api", 400,
       R"j({"error":"validation failed","fields":[{"field":"projects","rule":"required","message":"projects is required"}]})j"},
      {"GET", "/v1/logs/facets?since={since}&field=env&field=host&prefix=a", 400,
       R"j({"error":"validation failed","fields":[{"field":"prefix","rule":"excluded_with","message":"prefix narrows one field; ask for exactly one"}]})j"},
      {"GET", "/v1/logs/facets?since={since}", 400,
       R"j({"error":"validation failed","fields":[{"field":"field","rule":"required","message":"field is required: source, env, host, run, project or level"}]})j"},
      {"GET", "/v1/logs/histogram?since=0&until=3600&group=x", 400,
       R"j({"error":"validation failed","fields":[{"field":"group","rule":"oneof","message":"group takes level, or nothing"}]})j"},
      {"DELETE", "/v1/projects/web/sources/api/logs?since=5&until=5", 400,
       R"j({"error":"validation failed","fields":[{"field":"until","rule":"gtfield","message":"until must be after since"}]})j"},
      {"DELETE", "/v1/projects/web/sources/api/logs?until=-1", 400,
       R"j({"error":"validation failed","fields":[{"field":"since","rule":"required","message":"since is required"},{"field":"until","rule":"gte","message":"until must be \u003e= 0"}]})j"},
      {"DELETE", "/v1/projects/web/sources/nope/logs?since=1&until=5", 404, R"j({"error":"unknown source"})j"},
  };
  for (const RouteCase& c : cases) {
    // One test covers every case, so each failure is tagged with the request that caused it.
    SCOPED_TRACE(c.method + " " + c.target);
    vn::testing::Reply reply = Req(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      // Answers end with a newline, so one is appended to the expected body.
      EXPECT_EQ(reply.body, c.body + "\n");
    }
  }
}

TEST_P(LogRoutesTest, SearchLineAndDeletion) {
  // The second message would match "50%_" if % and _ were wildcards; with the quoted query matched
  // literally, only the first line comes back.
  std::int64_t first = AddLine("TIMEOUT 50%_x");
  AddLine("timeout 50ab");
  vn::testing::Reply reply = Req("GET", "/v1/logs?since={since}&q=%2250%25_%22");
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue v = base::ParseJSONDocument(reply.body);
  ASSERT_EQ(v.Find("lines")->size(), 1u);
  EXPECT_EQ(v.Find("lines")->Items()[0].Find("message")->Text(), "TIMEOUT 50%_x");
  // In a tenant-wide line the project key comes right after the first member.
  EXPECT_EQ(v.Find("lines")->Items()[0].Members()[1].Key(), "project");
  // total is counted by default; count=false below turns it into null.
  EXPECT_EQ(v.Find("total")->Text(), "1");
  EXPECT_TRUE(v.Find("next")->IsNull());
  EXPECT_FALSE(v.Find("projects_capped")->BoolValue());
  // retention is keyed by project, web among them.
  EXPECT_NE(v.Find("retention")->Find("web"), nullptr);

  // An unquoted Timeout matches both TIMEOUT and timeout, so the case of letters is ignored.
  reply = Req("GET", "/v1/logs?since={since}&q=Timeout&count=false");
  v = base::ParseJSONDocument(reply.body);
  EXPECT_EQ(v.Find("lines")->size(), 2u);
  EXPECT_TRUE(v.Find("total")->IsNull());

  // before=0 asks for no earlier lines; the one later line, the second message, comes back under
  // after.
  reply = Req("GET", "/v1/logs/" + std::to_string(first) + "?before=0");
  ASSERT_EQ(reply.status, 200) << reply.body;
  v = base::ParseJSONDocument(reply.body);
  EXPECT_EQ(v.Find("after")->size(), 1u);
  EXPECT_EQ(v.Find("before")->size(), 0u);

  // An id is a decimal integer, a leading plus sign included.
  reply = Req("GET", "/v1/logs/+" + std::to_string(first) + "?before=0");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(base::ParseJSONDocument(reply.body).Find("line")->Find("id")->Text(), std::to_string(first));
  // Only one sign is accepted: a doubled or mixed sign, or a sign alone, answers 404 like an
  // unknown id.
  for (const std::string& bad : {"++" + std::to_string(first), "+-" + std::to_string(first), std::string("+")}) {
    EXPECT_EQ(Req("GET", "/v1/logs/" + bad).status, 404) << bad;
  }

  reply = Req("DELETE", "/v1/logs/+" + std::to_string(first));
  EXPECT_EQ(reply.status, 204);
  // The audit detail gives the project, then the id.
  EXPECT_EQ(AuditDetail(tid_, "log.delete"), "web " + std::to_string(first));
  // Once deleted, the same line answers 404.
  EXPECT_EQ(Req("DELETE", "/v1/logs/" + std::to_string(first)).status, 404);

  {
    // The range delete answers 404 for a source it does not know (the nope case above), and
    // AddLine writes only the logs row, so the source is created here.
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().CreateSource("web", "api", true, Now());
  }
  AddLine("x", 5);
  AddLine("y", 10);
  // Lines sit on both ends of since=5&until=10 and only one is deleted, so the range includes just
  // one of its ends.
  reply = Req("DELETE", "/v1/projects/web/sources/api/logs?since=5&until=10");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"deleted\":1}\n");
  EXPECT_EQ(AuditDetail(tid_, "log.delete_range"), "web/api 5-10 lines=1");
}

// A project-limited member reaches a line only through a grant on the
// line's project; any other line answers as a missing one.
TEST_P(LogRoutesTest, ALimitedMemberSeesOnlyLinesOfItsProjects) {
  std::int64_t web = AddLine("w");
  std::int64_t api = AddLine("a", 0, "api");
  // A viewer whose grant covers only api.
  std::string limited = MemberKey("l", "viewer", {"api"}, "viewer");
  vn::testing::Reply reply = Req("GET", "/v1/logs/" + std::to_string(web), "", limited);
  EXPECT_EQ(reply.status, 404);
  // The body matches the missing-line answer word for word.
  EXPECT_EQ(reply.body, "{\"error\":\"unknown log line\"}\n");
  EXPECT_EQ(Req("GET", "/v1/logs/" + std::to_string(api), "", limited).status, 200);
  // The search is limited to the granted project, so only the api line comes back.
  base::JsonValue v = base::ParseJSONDocument(Req("GET", "/v1/logs?since={since}", "", limited).body);
  ASSERT_EQ(v.Find("lines")->size(), 1u);
  EXPECT_EQ(v.Find("lines")->Items()[0].Find("project")->Text(), "api");
}

TEST_P(LogRoutesTest, HistogramAndFacets) {
  // A range of 3600 seconds yields 60 buckets of 60 seconds; the line at 60 falls into the bucket
  // starting at 60, which leaves the bucket at 0 empty.
  AddLine("a", 60);
  AddLine("b");
  vn::testing::Reply reply = Req("GET", "/v1/logs/histogram?since=0&until=3600");
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue v = base::ParseJSONDocument(reply.body);
  EXPECT_EQ(v.Find("interval")->Text(), "60");
  ASSERT_EQ(v.Find("buckets")->size(), 60u);
  EXPECT_NE(reply.body.find(R"j("buckets":[{"t":0,"counts":{}},{"t":60,"counts":{"all":1}},{"t":120,)j"),
            std::string::npos)
      << reply.body;

  // AddLine sets no env, so the single env value carries only its count, while source values name
  // their project as well.
  reply = Req("GET", "/v1/logs/facets?since={since}&field=source&field=env");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"j({"facets":{"env":{"values":[{"count":1}],"other":0},"source":{"values":[{"project":"web","source":"api","count":1}],"other":0}},"partial":false,"projects_capped":false})j"
            "\n");
}

// Tenant-wide reads cover at most 64 projects; the answer says when the
// caller could see more.
TEST_P(LogRoutesTest, ATenantWideReadSaysWhenItsProjectsWereCapped) {
  // With the fixture's own projects this makes more than 64 visible, so retention lists exactly 64
  // and projects_capped is set.
  for (int i = 0; i < 63; ++i) AddProject(tid_, "p" + std::to_string(i));
  base::JsonValue v = base::ParseJSONDocument(Req("GET", "/v1/logs?since={since}").body);
  EXPECT_EQ(v.Find("retention")->size(), 64u);
  EXPECT_TRUE(v.Find("projects_capped")->BoolValue());
  // Naming one project reads only that one, so nothing is capped.
  v = base::ParseJSONDocument(Req("GET", "/v1/logs?since={since}&project=web").body);
  EXPECT_FALSE(v.Find("projects_capped")->BoolValue());
}

TEST_P(LogRoutesTest, TheTailAnswersLinesAfterTheCursor) {
  std::int64_t id = AddLine("one");
  vn::testing::Reply reply = Req("GET", "/v1/projects/web/logtail");
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue v = base::ParseJSONDocument(reply.body);
  // The cursor is the id of the last line returned.
  EXPECT_EQ(v.Find("cursor")->Text(), std::to_string(id));
  EXPECT_EQ(v.Find("lines")->size(), 1u);
  // When no newer line exists, a cursor past every line comes back unchanged.
  reply = Req("GET", "/v1/projects/web/logtail?after=" + std::to_string(id + 10));
  EXPECT_EQ(base::ParseJSONDocument(reply.body).Find("cursor")->Text(), std::to_string(id + 10));
  // The tenant-wide tail has no project in its path; its retention has one entry for each project
  // it covers.
  reply = Req("GET", "/v1/logtail?after=0");
  v = base::ParseJSONDocument(reply.body);
  EXPECT_EQ(v.Find("lines")->size(), 1u);
  EXPECT_EQ(v.Find("retention")->size(), 2u);
}

// Waiting tails hold no thread: more of them wait than the front has
// handler threads, a line their filter refuses parks them again, and the
// next line it takes answers every one.
TEST_P(LogRoutesTest, WaitingTailsHoldNoThreadAndWaitOnPastLinesTheyDoNotTake) {
  const std::int64_t last = AddLine("before");
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  // With a single handler thread, tails that held it while parked would stop the suspended count
  // from ever reaching four.
  options.max_handler_threads = 1;
  http::Server front(options, Handler());
  front.Start();
  constexpr int kTails = 4;
  std::vector<std::unique_ptr<http::testing::TestConn>> tails;
  for (int i = 0; i < kTails; ++i) {
    tails.push_back(std::make_unique<http::testing::TestConn>(front.Port()));
    // Each tail asks for level 500 and above after the last line, waiting up to 30 seconds, so
    // none has anything to answer yet and each one parks.
    ASSERT_TRUE(tails.back()->Send(
        "GET /v1/projects/web/logtail?min_level=500&wait=30&after=" + std::to_string(last) +
        " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ + "\r\n\r\n"));
  }
  // Polls until all four requests are suspended.
  ASSERT_TRUE(vn::testing::Eventually([&] { return front.SuspendedRequests() == kTails; }));

  // The level-200 line wakes the tails but their filter refuses it, so they must park again rather
  // than answer with nothing.
  AddLine("quiet", 0, "web", 200);
  WakeTails();
  // This line is the first one the tails accept, so each answers it alone, with the cursor at its
  // id.
  const std::int64_t loud = AddLine("loud", 0, "web", 500);
  WakeTails();
  for (auto& tail : tails) {
    std::optional<http::testing::TestReply> reply = tail->ReadReply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    base::JsonValue v = base::ParseJSONDocument(reply->body);
    ASSERT_EQ(v.Find("lines")->size(), 1u) << reply->body;
    EXPECT_EQ(v.Find("lines")->Items()[0].Find("message")->Text(), "loud");
    EXPECT_EQ(v.Find("cursor")->Text(), std::to_string(loud));
  }
  // Four tails waited, yet at most one worker thread was used.
  EXPECT_LE(front.WorkerThreads(), 1u);
  EXPECT_TRUE(front.Shutdown(std::chrono::seconds(5)));
}

TEST_P(LogRoutesTest, SavedViews) {
  // 31d is over the 30-day limit on range.
  vn::testing::Reply reply = Req("POST", "/v1/views", R"j({"name":"a","range":"31d"})j");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            R"j({"error":"validation failed","fields":[{"field":"range","rule":"format","message":"range is a relative span such as \"15m\", \"1h\", \"24h\" or \"7d\", at most 30 days"}]})j"
            "\n");
  // Zero, a leading zero, an unknown unit and 10000m are each refused.
  for (const char* bad : {"0m", "015m", "1w", "10000m"}) {
    EXPECT_EQ(Req("POST", "/v1/views", std::string(R"j({"name":"a","range":")j") + bad + "\"}").status, 400) << bad;
  }
  // 720h is exactly 30 days (720 / 24) and is accepted; filters that were left out come back as
  // null.
  reply = Req("POST", "/v1/views", R"j({"name":"a","range":"720h","q":"x"})j");
  ASSERT_EQ(reply.status, 201) << reply.body;
  base::JsonValue v = base::ParseJSONDocument(reply.body);
  EXPECT_TRUE(v.Find("filters")->IsNull());
  const std::string id(v.Find("id")->Text());
  // A query with an unterminated quote is refused with 422, as in search.
  EXPECT_EQ(Req("POST", "/v1/views", R"j({"name":"a","q":"\"x"})j").status, 422);
  reply = Req("POST", "/v1/views", R"j({"name":"f","filters":{"env":["prod","dev"]},"columns":["message"]})j");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_NE(reply.body.find(R"j("filters":{"env":["prod","dev"]})j"), std::string::npos) << reply.body;
  // An unknown filter key and an empty filter value are both refused with 400.
  EXPECT_EQ(Req("POST", "/v1/views", R"j({"name":"f","filters":{"bogus":["x"]}})j").status, 400);
  EXPECT_EQ(Req("POST", "/v1/views", R"j({"name":"f","filters":{"env":[""]}})j").status, 400);

  std::string account;
  std::string member = MemberKey("m", "member", &account);
  EXPECT_EQ(Req("PUT", "/v1/views/" + id, R"j({"name":"b"})j", member).status, 404);  // private to the owner
  // A plain member may not create a shared view, nor change a shared view it did not create.
  EXPECT_EQ(Req("POST", "/v1/views", R"j({"name":"s","shared":true})j", member).status, 403);
  reply = Req("POST", "/v1/views", R"j({"name":"s","shared":true})j");
  ASSERT_EQ(reply.status, 201);
  const std::string shared_id(base::ParseJSONDocument(reply.body).Find("id")->Text());
  reply = Req("PUT", "/v1/views/" + shared_id, R"j({"name":"t","shared":true})j", member);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body,
            R"j({"error":"only its creator, or an owner or admin for a shared view, may change it"})j"
            "\n");

  // An omitted key clears what was stored.
  reply = Req("PUT", "/v1/views/" + id, R"j({"name":"renamed"})j");
  ASSERT_EQ(reply.status, 200) << reply.body;
  v = base::ParseJSONDocument(reply.body);
  // range and q come back empty and filters as an empty object, not as the null seen at creation.
  EXPECT_EQ(v.Find("range")->Text(), "");
  EXPECT_EQ(v.Find("q")->Text(), "");
  EXPECT_EQ(base::EncodeJSON(*v.Find("filters")), "{}");

  // The member fills its 100 private views; the 101st answers 429, and the body names the limit.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Req("POST", "/v1/views", R"j({"name":"p"})j", member).status, 201);
  reply = Req("POST", "/v1/views", R"j({"name":"p"})j", member);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body,
            R"j({"error":"max_private_views: a member may hold at most 100 private views and 100 exist; delete one to save another"})j"
            "\n");
  EXPECT_EQ(Req("DELETE", "/v1/views/" + id).status, 204);
  // Deleting a second time answers 404.
  EXPECT_EQ(Req("DELETE", "/v1/views/" + id).status, 404);
}

VN_INSTANTIATE_ENGINES(LogRoutesTest);

}  // namespace
}  // namespace vn::server
