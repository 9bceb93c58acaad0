// The agent routes (assignment feed, results) and the check history and
// status routes through the whole chain, on a fake clock, on both engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "config/check.h"
#include "control/manager.h"
#include "control/manager_test_peer.h"
#include "dialect/database.h"
#include "server/agent_floor_internal.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// Each call made through Agent() sends this User-Agent, so the server sees an agent at release
// 0.4.0; the floor test instead sends "probe" to play an agent too old to name its release.
constexpr const char* kAgentUA = "vigilnest-addons/0.4.0";

// Builds on the tenant (tid_), store manager (manager_) and fake clock (clock_) of TeamKeyTest,
// and runs every TEST_P once per engine.
class AgentRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // A skipped engine must not reach the store, so set-up stops here.
    if (IsSkipped()) return;
    {
      // The braces end this lease before Mint, which goes through the routes and needs the
      // tenant's store again.
      control::Lease lease = manager_->Acquire(tid_);
      // Three sources in project "web": s holds the default token; t and u get tokens only in the
      // tests that mint one.
      for (const char* s : {"s", "t", "u"}) lease.Store().CreateSource("web", s, true, Now());
    }
    // token_ is the agent token of s, used by Agent() and Post() whenever no other token is given.
    token_ = Mint("s");
  }

  // Mints through the route and returns "" when the reply has no agent_token, so a failed mint
  // shows as a refused call later and not as a null dereference. Minting for a source retires its
  // previous token and raises the project version.
  std::string Mint(const std::string& source) {
    vn::testing::Reply reply = Call("POST", "/v1/projects/web/sources/" + source + "/agent-token");
    EXPECT_EQ(reply.status, 201) << reply.body;
    const base::JsonValue body = Parse(reply);
    const base::JsonValue* token = body.Find("agent_token");
    return token == nullptr ? "" : std::string(token->Text());
  }
  // An empty `token` means token_, so most calls act as the agent of s.
  vn::testing::Reply Agent(const std::string& method, const std::string& target, std::string body = "",
                           const std::string& token = "") {
    return SendWith(method, target, {Bearer(token.empty() ? token_ : token), {"User-Agent", kAgentUA}},
                    std::move(body));
  }
  // An httpcheck on `sources` whose alert fires from `down_from` of them.
  void SaveCheck(const std::string& name, std::vector<std::string> sources, std::int64_t down_from = 1,
                 std::map<std::string, std::string> env = {}, bool enabled = true) {
    // interval_seconds 300 matters elsewhere: it is the 300-second bucket grain, the 150-second
    // repeat window (half an interval) and the 900-second stale bound (three intervals).
    config::Check c;
    c.name = name;
    c.addon = "httpcheck";
    c.with["url"] = base::JsonValue::String("https://example.com/");
    c.sources = std::move(sources);
    c.interval_seconds = 300;
    c.alert_if = config::AlertIf{down_from};
    // env and enabled are set only when they differ from the defaults, so a plain SaveCheck leaves
    // the check as config::Check builds it.
    if (!env.empty()) c.env = std::move(env);
    if (!enabled) c.enabled = false;
    control::Lease lease = manager_->Acquire(tid_);
    // Saving an existing name updates it, otherwise creates it; either way the project version
    // rises by one, which ParkedFeedWakesOnACheckSave relies on.
    if (lease.Store().GetCheck("web", name)) {
      lease.Store().UpdateCheck("web", Now(), c);
    } else {
      lease.Store().CreateCheck("web", Now(), c);
    }
  }
  // Dereferences without a check, so it needs project "web" to exist.
  std::int64_t Version() {
    control::Lease lease = manager_->Acquire(tid_);
    return *lease.Store().ProjectVersion("web");
  }
  // The ID is derived from tenant, project, source and check, so the test can compute the "asg_"
  // plus 24 hex digits the feed hands out and send it back.
  std::string Asg(const std::string& check, const std::string& source = "s") {
    return config::AssignmentID(tid_, "web", source, check);
  }
  // `extra` is spliced after the closing quote of "message" and before the final brace, so it must
  // start with a comma; the message names the assignment ID, which the server stores with the
  // check's name in its place ("run of home").
  vn::testing::Reply Post(const std::string& check, const std::string& extra, const std::string& source = "s",
                          const std::string& token = "") {
    return Agent("POST", "/v1/agent/results",
                 R"({"assignment_id":")" + Asg(check, source) + R"(","message":"run of )" + Asg(check, source) +
                     "\"" + extra + "}",
                 token);
  }
  // Reads column 0 of the first row as text; used to see exactly what a result wrote.
  std::string StoreText(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Text(0);
  }
  // Waits until this process has heard every wake-up sent so far. On
  // PostgreSQL the wake-up of a write reaches the writer's own waiters
  // through the server, some time after the write: a poll parked meanwhile
  // would take it for news and answer "no change" at once. Wake-ups arrive
  // in the order they were sent, so once a probe sent now is heard, so are
  // the earlier ones.
  void HearWakeUps() {
    control::Lease lease = manager_->Acquire(tid_);
    dialect::Notifier& probe = store::StoreTestPeer::notifier(lease.Store(), "test-probe");
    // The waiter is registered before the notify, so the probe's own wake-up cannot slip past it.
    std::shared_ptr<base::Signal> heard = probe.Wait();
    probe.Notify();
    // Bounded at 30 seconds so a lost wake-up fails the test instead of hanging it.
    ASSERT_TRUE(heard->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  // Starts a poll that parks on `version` and waits until it has.
  std::future<vn::testing::Reply> ParkedPoll(std::int64_t version) {
    HearWakeUps();
    Handler();
    // The poll runs on its own thread because it blocks for up to 60 seconds; get() on the future
    // waits for its reply.
    std::future<vn::testing::Reply> poll = std::async(std::launch::async, [this, version] {
      return Agent("GET", "/v1/agent/config?wait=60&version=" + std::to_string(version));
    });
    // EXPECT, not ASSERT, because this function returns a value; callers check HasFailure() right
    // after.
    EXPECT_TRUE(vn::testing::Eventually([&] { return control::ManagerTestPeer::Parked(*manager_, tid_) == 1; }));
    return poll;
  }

  // Set in SetUp; the agent token of source s.
  std::string token_;
};

TEST_P(AgentRoutesTest, FeedAnswersTheAssignmentsOfTheAgentsSource) {
  // s gets exactly one assignment: "other" is only on t and "off" is disabled.
  SaveCheck("home", {"s", "t"});
  SaveCheck("other", {"t"});
  SaveCheck("off", {"s"}, 1, {}, /*enabled=*/false);
  const std::int64_t v = Version();
  vn::testing::Reply first = Agent("GET", "/v1/agent/config");
  ASSERT_EQ(first.status, 200) << first.body;
  const base::JsonValue body = Parse(first);
  EXPECT_EQ(body.Find("version")->Text(), std::to_string(v));
  EXPECT_TRUE(body.Find("changed")->BoolValue());
  ASSERT_EQ(body.Find("assignments")->size(), 1u);
  const base::JsonValue& a = body.Find("assignments")->Items()[0];
  EXPECT_EQ(a.Find("id")->Text(), Asg("home"));
  EXPECT_THAT(std::string(a.Find("id")->Text()), ::testing::MatchesRegex("asg_[0-9a-f]{24}"));
  // The interval goes out as text with a seconds suffix: 300 becomes "300s".
  EXPECT_EQ(a.Find("interval")->Text(), "300s");

  // A matching version without wait answers at once with changed false and no assignments.
  EXPECT_EQ(Agent("GET", "/v1/agent/config?version=" + std::to_string(v)).body,
            "{\"version\":" + std::to_string(v) + ",\"changed\":false}\n");
  // wait=0 with the same version answers at once.
  EXPECT_EQ(Agent("GET", "/v1/agent/config?wait=0&version=" + std::to_string(v)).status, 200);
  // A source no check names gets no assignments key at all.
  vn::testing::Reply none = Agent("GET", "/v1/agent/config", "", Mint("u"));
  // Version() is read after Mint("u"), because minting raised the version.
  EXPECT_EQ(none.body, "{\"version\":" + std::to_string(Version()) + ",\"changed\":true}\n");
}

// Only one field is reported per refusal: the last case breaks both version and wait (99 > 60) yet
// names only version. The version bound is 1073741824, 2 to the 30th.
TEST_P(AgentRoutesTest, FeedRefusesBadParametersOneAtATime) {
  struct Case {
    const char* query;
    const char* field;
    const char* rule;
    const char* message;
  };
  const Case cases[] = {
      {"wait=61", "wait", "lte", "wait must be <= 60"},
      {"wait=-1", "wait", "gte", "wait must be >= 0"},
      {"version=1073741825", "version", "lte", "version must be <= 1073741824"},
      {"version=abc&wait=99", "version", "numeric", "version must be an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    vn::testing::Reply r = Agent("GET", std::string("/v1/agent/config?") + c.query);
    EXPECT_EQ(r.status, 400);
    const base::JsonValue body = Parse(r);
    EXPECT_EQ(body.Find("error")->Text(), "validation failed");
    ASSERT_EQ(body.Find("fields")->size(), 1u);
    const base::JsonValue& f = body.Find("fields")->Items()[0];
    EXPECT_EQ(f.Find("field")->Text(), c.field);
    EXPECT_EQ(f.Find("rule")->Text(), c.rule);
    EXPECT_EQ(f.Find("message")->Text(), c.message);
  }
}

TEST_P(AgentRoutesTest, AProjectDeletedWhileItsAgentIsParkedAnswersVersionZero) {
  SaveCheck("home", {"s"}, 1, {{"TOKEN", "opened-secret"}});
  const std::int64_t v = Version();
  std::future<vn::testing::Reply> poll = ParkedPoll(v);
  // Without a parked poll the following get() could sit out the whole 60-second wait.
  ASSERT_FALSE(HasFailure());
  {
    // The lease ends with the braces, before the test waits on the poll.
    control::Lease lease = manager_->Acquire(tid_);
    // The delete wakes the parked poll itself.
    ASSERT_TRUE(lease.Store().DeleteProject("web"));
  }
  vn::testing::Reply r = poll.get();
  // Version 0 with changed true and no assignments, so the check's env value never reaches the
  // agent.
  EXPECT_EQ(r.body, "{\"version\":0,\"changed\":true}\n");
  // Afterwards the token went with its project.
  EXPECT_EQ(Agent("GET", "/v1/agent/config").status, 401);
}

TEST_P(AgentRoutesTest, ParkedFeedWakesOnACheckSave) {
  SaveCheck("home", {"s"});
  const std::int64_t v = Version();
  std::future<vn::testing::Reply> poll = ParkedPoll(v);
  ASSERT_FALSE(HasFailure());
  // The second check is also on s, so the woken reply holds two assignments at v + 1.
  SaveCheck("second", {"s"});
  vn::testing::Reply r = poll.get();
  ASSERT_EQ(r.status, 200) << r.body;
  const base::JsonValue body = Parse(r);
  EXPECT_EQ(body.Find("version")->Text(), std::to_string(v + 1));
  EXPECT_TRUE(body.Find("changed")->BoolValue());
  EXPECT_EQ(body.Find("assignments")->size(), 2u);
}

TEST_P(AgentRoutesTest, AParkedAgentWhoseTokenIsRevokedGetsNothing) {
  SaveCheck("home", {"s"}, 1, {{"TOKEN", "opened-secret"}});
  const std::int64_t v = Version();
  std::future<vn::testing::Reply> poll = ParkedPoll(v);
  ASSERT_FALSE(HasFailure());
  // A new token retires the old one and raises the version.
  const std::string fresh = Mint("s");
  vn::testing::Reply r = poll.get();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Error("unknown token"));
  // Neither the feed nor the env secret reaches the revoked agent.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("opened-secret")));
  EXPECT_EQ(Agent("GET", "/v1/agent/config", "", fresh).status, 200);
}

TEST_P(AgentRoutesTest, ResultsForUnknownAssignmentsAreRefused) {
  SaveCheck("home", {"s", "t"});
  SaveCheck("off", {"s"}, 1, {}, /*enabled=*/false);
  struct Case {
    const char* name;
    std::string id;
  };
  // All four cases answer the same 404 body, so the reply does not reveal which one applied:
  // unknown ID, another source's assignment, a disabled check, or another tenant's.
  const Case cases[] = {
      {"unknown", "asg_000000000000000000000000"},
      {"another source's", Asg("home", "t")},
      {"disabled check", Asg("off")},
      {"another tenant's", config::AssignmentID("0000000000000bad", "web", "s", "home")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply r =
        Agent("POST", "/v1/agent/results", R"({"assignment_id":")" + c.id + R"(","message":"x"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, Error("unknown assignment"));
  }
  // No bucket and no log row: refusal comes before any recording.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM check_buckets"), 0);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 0);
}

TEST_P(AgentRoutesTest, BadBodiesAreRefusedBeforeAnythingIsRecorded) {
  SaveCheck("home", {"s"});
  struct Case {
    const char* name;
    std::string extra;
    const char* want;
  };
  // Builds a tags array of 65 "t" entries, the first without a leading comma.
  std::string many_tags = R"(,"tags":[)";
  for (int i = 0; i < 65; ++i) many_tags += std::string(i ? "," : "") + "\"t\"";
  many_tags += "]";
  // 1e400 overflows a double, so it is refused as malformed JSON rather than as a validation
  // error.
  const Case cases[] = {
      {"infinite number", R"(,"keys":{"x":1e400})", "malformed JSON body"},
      {"negative level", R"(,"level":-1)", "validation failed"},
      {"too many tags", many_tags, "validation failed"},
      {"bad trigger", R"(,"trigger":"now")", "validation failed"},
      {"long message", R"(,"keys":{"m":")" + std::string(5000, 'x') + "\"}", "validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply r = Post("home", c.extra);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.want));
  }
  // No case left a bucket row behind.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM check_buckets"), 0);
}

TEST_P(AgentRoutesTest, ADownResultOpensTheAlertAndUpResultsRecoverIt) {
  SaveCheck("home", {"s"});
  // The agent's "check:forged" tag and "check" key are both overridden by the check's own name;
  // nested values go in as text.
  vn::testing::Reply down = Post("home", R"(,"level":400,"tags":["status:down","check:forged","x"],"keys":{"check":"no",)"
                                         R"("n":1000000,"l":[1,"a"],"o":{"b":2,"a":null}})");
  ASSERT_EQ(down.status, 202) << down.body;
  const base::JsonValue d = Parse(down);
  EXPECT_TRUE(d.Find("alerted")->BoolValue());
  EXPECT_EQ(d.Find("template_id")->Text().size(), 64u);
  // The reply object begins with "alerted".
  EXPECT_EQ(d.Members()[0].Key(), "alerted");
  // The event: the check's own tags last, the agent's "check" key replaced,
  // the key values in their text form, the assignment ID named as the check.
  EXPECT_EQ(StoreText("SELECT tags_json FROM logs"), R"(["status:down","x","addon:httpcheck","check:home"])");
  // Keys come out sorted; values are flattened to text: 1000000 as "1e+06", the list as "[1 a]",
  // the object as "map[a:<nil> b:2]".
  EXPECT_EQ(StoreText("SELECT keys_json FROM logs"), R"({"check":"home","l":"[1 a]","n":"1e+06","o":"map[a:<nil> b:2]"})");
  EXPECT_EQ(StoreText("SELECT message FROM logs"), "run of home");

  vn::testing::Reply status = Call("GET", "/v1/projects/web/checks/home/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const base::JsonValue s = Parse(status);
  EXPECT_EQ(s.Find("regions_status")->Text(), "down");
  EXPECT_EQ(s.Find("alert_rule")->Text(), "home is down");
  ASSERT_FALSE(s.Find("alert")->IsNull());
  const base::JsonValue& src = s.Find("sources")->Items()[0];
  EXPECT_EQ(src.Find("status")->Text(), "down");
  // One down result gives one consecutive down run on s.
  EXPECT_EQ(src.Find("consecutive")->Text(), "1");
  EXPECT_FALSE(src.Find("stale")->BoolValue());
  ASSERT_GT(StoreScalar("SELECT COUNT(*) FROM rule_hits"), 0);

  // A minute later one up result resolves the alert and clears its rule hits.
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_EQ(Post("home", R"(,"tags":["status:up"],"keys":{"run":"r2"})").status, 202);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM alerts WHERE state = 'resolved'"), 1);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM rule_hits"), 0);
  EXPECT_TRUE(Parse(Call("GET", "/v1/projects/web/checks/home/status")).Find("alert")->IsNull());
}

TEST_P(AgentRoutesTest, AnErrorTagCapsTheLevel) {
  SaveCheck("home", {"s"});
  struct Case {
    std::string extra;
    std::int64_t level;
    const char* counted;
  };
  // "status:error" caps the level at 300: 500 is stored as 300, 250 stays 250. Without tags, no
  // level gives 200 (up) and 350 counts as degraded.
  const Case cases[] = {
      {R"(,"tags":["status:error"],"level":500,"keys":{"reason":"dns","run":"1"})", 300, "errors"},
      {R"(,"tags":["status:error"],"level":250,"keys":{"run":"2"})", 250, "errors"},
      {R"(,"keys":{"run":"3"})", 200, "up"},
      {R"(,"level":350,"keys":{"run":"4"})", 350, "degraded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Both tables are cleared per case, so the single-row reads below see only this case's result.
    StoreExec("DELETE FROM logs");
    StoreExec("DELETE FROM check_buckets");
    ASSERT_EQ(Post("home", c.extra).status, 202);
    EXPECT_EQ(StoreScalar("SELECT level FROM logs"), c.level);
    EXPECT_EQ(StoreScalar(std::string("SELECT ") + c.counted + " FROM check_buckets WHERE grain = 300"), 1);
  }
  // Case one's reason "dns" is overwritten by the later runs, the last of which had none.
  EXPECT_EQ(StoreText("SELECT reason FROM check_state"), "");  // the latest run had none
}

TEST_P(AgentRoutesTest, ARepeatedResultCountsOnce) {
  SaveCheck("home", {"s"});
  const std::string body = R"(,"tags":["status:up"],"keys":{"total_ms":12})";
  vn::testing::Reply first = Post("home", body);
  ASSERT_EQ(first.status, 202) << first.body;
  // Five repeats of the same body within the window get the first reply back word for word and
  // record nothing more.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Post("home", body).body, first.body);
  EXPECT_EQ(StoreScalar("SELECT runs FROM check_buckets WHERE grain = 300"), 1);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 1);
  // A named run is its own; another name is another run.
  ASSERT_EQ(Post("home", R"(,"keys":{"run":"a"})").status, 202);
  // The extra "message2" field does not make a new run: the run named "a" counts once; "b" is
  // another, giving 1 + 1 + 1 = 3.
  ASSERT_EQ(Post("home", R"(,"keys":{"run":"a"},"message2":1)").status, 202);
  ASSERT_EQ(Post("home", R"(,"keys":{"run":"b"})").status, 202);
  EXPECT_EQ(StoreScalar("SELECT runs FROM check_buckets WHERE grain = 300"), 3);
  // Half an interval on, the same unnamed body is the next run.
  clock_.Advance(std::chrono::seconds(150));
  ASSERT_EQ(Post("home", body).status, 202);
  EXPECT_EQ(StoreScalar("SELECT SUM(runs) FROM check_buckets WHERE grain = 3600"), 4);
}

TEST_P(AgentRoutesTest, EnvironmentValuesAreScrubbedFromEveryField) {
  // Both env values are scrubbed in plain and URL-encoded forms (%3A, %20 or + for a space, %2F),
  // in message, tags and nested keys; "1234" stays because "123" is only part of it.
  SaveCheck("home", {"s"}, 1, {{"TOKEN", "ab:c d/efgh"}, {"PIN", "123"}});
  ASSERT_EQ(Post("home", R"(,"message":"a ab%3Ac%20d%2Fefgh b ab:c d/efgh pin 1234",)"
                         R"("tags":["ab%3Ac+d%2Fefgh","123"],"keys":{"k":["ab:c%20d%2Fefgh",{"p":"123"}],"short":"123"})")
                .status,
            202);
  EXPECT_EQ(StoreText("SELECT message FROM logs"), "a [redacted] b [redacted] pin 1234");
  EXPECT_EQ(StoreText("SELECT tags_json FROM logs"), R"(["[redacted]","[redacted]","addon:httpcheck","check:home"])");
  EXPECT_EQ(StoreText("SELECT keys_json FROM logs"),
            R"({"check":"home","k":"[[redacted] map[p:[redacted]]]","short":"[redacted]"})");
}

TEST_P(AgentRoutesTest, HistoryAnswersTheRangeInBucketsOfItsGrain) {
  // Alerting needs two of the sources down (down_from 2).
  SaveCheck("home", {"s", "t"}, 2);
  // The surrounding spaces are trimmed, so latency reads 12.5; the error run's "slow" adds no
  // latency.
  ASSERT_EQ(Post("home", R"(,"keys":{"total_ms":"  12.5 "})").status, 202);
  ASSERT_EQ(Post("home", R"(,"tags":["status:error"],"keys":{"total_ms":"slow"})").status, 202);
  const std::int64_t now = Now();
  // `to` is the end of the current 300-second bucket: now = 1000 gives 1000 - 100 + 300 = 1200,
  // and `from` is 86400 s earlier.
  const std::int64_t to = now - now % 300 + 300;
  vn::testing::Reply h = Call("GET", "/v1/projects/web/checks/home/history?range=24h");
  ASSERT_EQ(h.status, 200) << h.body;
  // With one up and one error run, success_rate is 1: error runs are left out of the rate.
  const std::string summary =
      R"("runs":2,"up":1,"degraded":0,"down":0,"errors":1,"maintenance":0,"success_rate":1,"latency_avg_ms":12.5,"latency_max_ms":12.5)";
  // Source t has no runs, so its rate and latencies are null instead of 0.
  const std::string empty =
      R"("runs":0,"up":0,"degraded":0,"down":0,"errors":0,"maintenance":0,"success_rate":null,"latency_avg_ms":null,"latency_max_ms":null)";
  EXPECT_EQ(h.body, R"({"check":"home","range":"24h","grain_seconds":300,"from":)" + std::to_string(to - 86400) +
                        R"(,"to":)" + std::to_string(to) + R"(,"summary":{)" + summary + R"(},"sources":[{"source":"s",)" +
                        summary + R"(},{"source":"t",)" + empty + R"(}],"buckets":[{"start":)" +
                        std::to_string(now - now % 300) + "," + summary + "}]}\n");
  // A 90-day range answers in hour buckets instead of 300-second ones.
  EXPECT_THAT(Call("GET", "/v1/projects/web/checks/home/history?range=90d").body, HasSubstr("\"grain_seconds\":3600"));

  struct Bad {
    const char* query;
    const char* want;
  };
  const Bad bad[] = {
      {"range=1y", R"({"field":"range","rule":"oneof","message":"range takes 24h, 7d, 30d or 90d"})"},
      {"source=u", R"({"field":"source","rule":"oneof","message":"source is not one this check runs from"})"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    vn::testing::Reply r = Call("GET", std::string("/v1/projects/web/checks/home/history?") + b.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(R"({"error":"validation failed","fields":[)") + b.want + "]}\n");
  }
  EXPECT_EQ(Call("GET", "/v1/projects/web/checks/nope/history").body, Error("unknown check"));
  EXPECT_EQ(Call("GET", "/v1/projects/nope/checks/home/status").body, Error("unknown project"));
}

TEST_P(AgentRoutesTest, StatusIgnoresStaleAndErrorStates) {
  SaveCheck("home", {"s", "t", "u"}, 3);
  const std::string t_token = Mint("t");
  const std::string u_token = Mint("u");
  ASSERT_EQ(Post("home", R"(,"tags":["status:down"])", "s").status, 202);
  // The check needs three sources down; s reported down 901 s ago, past three 300-second
  // intervals.
  clock_.Advance(std::chrono::seconds(901));  // s is now stale: 3 intervals are 900 s
  ASSERT_EQ(Post("home", R"(,"tags":["status:error"])", "t", t_token).status, 202);
  ASSERT_EQ(Post("home", R"(,"tags":["status:up"])", "u", u_token).status, 202);
  const base::JsonValue s = Parse(Call("GET", "/v1/projects/web/checks/home/status"));
  // Stale s and erroring t are left out, so only u's up decides the status.
  EXPECT_EQ(s.Find("regions_status")->Text(), "up");
  EXPECT_TRUE(s.Find("sources")->Items()[0].Find("stale")->BoolValue());
  EXPECT_FALSE(s.Find("sources")->Items()[1].Find("stale")->BoolValue());
}

// A synthetic check on `sources`, which needs agent release 0.4.0.
config::Check Synthetic(const std::string& name, std::vector<std::string> sources) {
  config::Check c;
  c.name = name;
  c.addon = "synthetic";
  // with.steps holds one step, an object with a url; the check stays enabled with default alert
  // settings.
  base::JsonValue step = base::JsonValue::Object();
  step.Add("url", base::JsonValue::String("https://example.com/"));
  base::JsonValue steps = base::JsonValue::Array();
  steps.Push(std::move(step));
  c.with["steps"] = std::move(steps);
  c.sources = std::move(sources);
  c.interval_seconds = 300;
  return c;
}

TEST_P(AgentRoutesTest, FloorWarningsNameTheSourcesWhoseAgentIsTooOld) {
  // The lease stays held for the whole test because the floor warnings are read straight from the
  // store, not through a route.
  control::Lease lease = manager_->Acquire(tid_);
  store::Store& st = lease.Store();
  // "0.4" draws no warning here while "0.3.2" does, so only t is named at first.
  st.RecordSourceAgentVersion(store::SourceIdentity{"web", "s", true}, "0.4");
  st.RecordSourceAgentVersion(store::SourceIdentity{"web", "t", true}, "0.3.2");
  // u never recorded a release: nothing is known, nothing is said.
  const std::vector<std::string> w = internal::agentFloorWarnings(st, "web", Synthetic("flow", {"s", "t", "u"}));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], ::testing::StartsWith("source \"t\" runs addons agent 0.3.2; "));
  // A recorded empty release is an agent too old to say.
  st.RecordSourceAgentVersion(store::SourceIdentity{"web", "u", true}, "");
  EXPECT_EQ(internal::agentFloorWarnings(st, "web", Synthetic("flow", {"s", "t", "u"})).size(), 2u);
  // Other kinds have no floor.
  config::Check http = Synthetic("plain", {"t"});
  http.addon = "httpcheck";
  EXPECT_TRUE(internal::agentFloorWarnings(st, "web", http).empty());
}

TEST_P(AgentRoutesTest, FeedLogsTheFloorLineOnceADayPerSourceAndKind) {
  {
    control::Lease lease = manager_->Acquire(tid_);
    // The check is created straight in the store, so no route runs before the log capture starts.
    lease.Store().CreateCheck("web", Now(), Synthetic("flow", {"s"}));
  }
  const std::string line =
      "vigilnest: project \"web\": source \"s\" runs an addons agent too old to report its version; the synthetic "
      "addon needs addons agent 0.4.0 or later, and an older agent reports it as an unknown addon. Upgrade the agent "
      "on that host.";
  // "probe" names no known client, which is recorded as an empty release, an agent too old to say.
  auto old_agent = [&] {
    // No product token at all: an agent too old to name its release.
    vn::testing::Reply r = SendWith("GET", "/v1/agent/config", {Bearer(token_), {"User-Agent", "probe"}}, "");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto count = [&](const vn::testing::LogCapture& logs) {
    std::vector<std::string> lines = logs.Lines();
    // Counts only lines equal to the whole floor line.
    return std::count(lines.begin(), lines.end(), line);
  };
  vn::testing::LogCapture logs;
  // The second call within the day logs nothing more.
  old_agent();
  old_agent();
  EXPECT_EQ(count(logs), 1);
  // A current agent is handed the same check without a line.
  ASSERT_EQ(Agent("GET", "/v1/agent/config").status, 200);
  EXPECT_EQ(count(logs), 1);
  // A day later the same source and kind get the line again.
  clock_.Advance(std::chrono::hours(24));
  old_agent();
  EXPECT_EQ(count(logs), 2);
}

// Instantiates every TEST_P of this fixture once per engine.
VN_INSTANTIATE_ENGINES(AgentRoutesTest);

}  // namespace
}  // namespace vn::server
