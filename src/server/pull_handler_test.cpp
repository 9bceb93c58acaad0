// The pull feed through the whole chain, on both engines: changes after a
// cursor, the long poll, the caller's project grants and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/server.h"
#include "http/test_client.h"
#include "server/alert_handlers_internal.h"
#include "store/alert_transitions.h"
#include "valid/record.h"
#include "obs/server_metrics.h"
#include "server/alert_handlers_test_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the longpoll_parked value from the default metrics registry. The tests wait on it with
// Eventually to know that a pull has really parked before they make the change that should wake
// it.
double ParkedPolls() { return obs::DeclareServerMetrics(obs::Default()).longpoll_parked.Value(); }

// Adds reply parsing and threaded calls to the alert-route fixture. VN_INSTANTIATE_ENGINES at the
// end runs every test once per storage engine.
class PullRoutesTest : public AlertRoutesTest {
 protected:
  // The parts of a pull reply that the tests check, each kept in the order the reply lists them.
  struct Answer {
    std::vector<std::string> ids;
    std::vector<std::string> states;
    std::vector<std::string> versions;  // project names
    // Stays -1 when the reply is not 200. A failed read therefore never matches an expected
    // cursor, since every expected cursor is 0 or more.
    std::int64_t cursor = -1;
  };
  // Checks for a 200, printing the body if it is anything else. It then takes the id and state of
  // each alert, the keys of config_versions and the cursor; std::stoll throws if the cursor text
  // is not an integer.
  static Answer Read(const vn::testing::Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    Answer out;
    // An error body has no "alerts" member, so going on would dereference a null Find result.
    if (reply.status != 200) return out;
    base::JsonValue doc = Parse(reply);
    for (const base::JsonValue& a : doc.Find("alerts")->Items()) {
      out.ids.emplace_back(a.Find("id")->Text());
      out.states.emplace_back(a.Find("state")->Text());
    }
    for (const auto& m : doc.Find("config_versions")->Members()) out.versions.push_back(std::string(m.Key()));
    out.cursor = std::stoll(std::string(doc.Find("cursor")->Text()));
    return out;
  }

  // Runs the request on another thread once the handler is built.
  std::future<vn::testing::Reply> CallAsync(const std::string& target, const std::string& key = "") {
    // Builds the handler on the test thread before the new thread starts, so the handler is never
    // first built from inside the async call.
    Handler();
    // std::launch::async forces a new thread, so the call can block in the long poll while the
    // test goes on. The target and key are captured by copy, and get() on the future waits for the
    // reply.
    return std::async(std::launch::async, [=, this] { return Call("GET", target, "", key); });
  }
};

// The alerts are inserted out of order, yet the feed lists them by change number: a1 (seq 1), a2
// (seq 2), a3 (seq 7). The cursor is the highest change number, 7.
TEST_P(PullRoutesTest, NoParametersAnswersEveryAlertAndEveryProjectsVersion) {
  InsertAlert({.id = "a2", .project = "api", .state = "resolved", .seq = 2});
  InsertAlert({.id = "a1", .seq = 1});
  InsertAlert({.id = "a3", .state = "acked", .seq = 7});
  Answer got = Read(Call("GET", "/v1/pull"));
  EXPECT_THAT(got.ids, ElementsAre("a1", "a2", "a3"));
  EXPECT_THAT(got.states, ElementsAre("firing", "resolved", "acked"));
  EXPECT_THAT(got.versions, ElementsAre("api", "web"));
  EXPECT_EQ(got.cursor, 7);
}

TEST_P(PullRoutesTest, NothingNewAnswersAtOnceWithTheGivenCursor) {
  InsertAlert({.id = "a1", .seq = 3});
  // The cursor already equals the newest change (3) and wait=0, so the reply comes back at once
  // with no alerts and the same cursor. The exact body also fixes field order and the trailing
  // newline.
  EXPECT_EQ(Call("GET", "/v1/pull?cursor=3&wait=0").body,
            "{\"alerts\":[],\"config_versions\":{\"api\":1,\"web\":1},\"cursor\":3}\n");
  // A cursor past every change is answered as given (99), not pulled back to the newest change, 3.
  EXPECT_EQ(Read(Call("GET", "/v1/pull?cursor=99")).cursor, 99);
}

TEST_P(PullRoutesTest, BadParametersAreRefusedWithOneFieldError) {
  struct Case {
    const char* query;
    const char* field;
    const char* rule;
    const char* message;
  };
  const Case cases[] = {
      {"cursor=abc", "cursor", "numeric", "cursor must be an integer"},
      {"cursor=1.5", "cursor", "numeric", "cursor must be an integer"},
      {"cursor=-1", "cursor", "gte", "cursor must be \\u003e= 0"},
      {"wait=soon", "wait", "numeric", "wait must be an integer"},
      {"wait=-1", "wait", "gte", "wait must be \\u003e= 0"},
      {"wait=61", "wait", "lte", "wait must be \\u003c= 60"},
      {"cursor=0&wait=99999999999", "wait", "numeric", "wait must be an integer"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the query that caused it.
    SCOPED_TRACE(c.query);
    vn::testing::Reply reply = Call("GET", std::string("/v1/pull?") + c.query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, std::string(R"({"error":"validation failed","fields":[{"field":")") + c.field +
                              R"(","rule":")" + c.rule + R"(","message":")" + c.message + "\"}]}\n");
  }
}

// The member sees only web, so w1 alone is answered and only web's config version is shown. The
// cursor still moves to 2, past p1 in api, so this caller's next pull from 2 does not meet p1
// again.
TEST_P(PullRoutesTest, AProjectLimitedCallerSeesItsProjectsButPassesEveryChange) {
  InsertAlert({.id = "w1", .project = "web", .seq = 1});
  InsertAlert({.id = "p1", .project = "api", .seq = 2});
  const std::string limited = MemberKey("limited", "member", {"web"}, "viewer");
  Answer got = Read(Call("GET", "/v1/pull", "", limited));
  EXPECT_THAT(got.ids, ElementsAre("w1"));
  EXPECT_THAT(got.versions, ElementsAre("web"));
  EXPECT_EQ(got.cursor, 2);
}

TEST_P(PullRoutesTest, AParkedPullReturnsWithTheAcknowledgedAlert) {
  InsertAlert({.id = "a1", .seq = 4});
  // The count starts at zero, so a count of 1 afterwards can only be this test's pull.
  ASSERT_EQ(ParkedPolls(), 0);
  std::future<vn::testing::Reply> pending = CallAsync("/v1/pull?cursor=4&wait=30");
  // Acknowledging only after the pull has parked makes the reply come through the wake path, not
  // through the pull's first read.
  ASSERT_TRUE(vn::testing::Eventually([] { return ParkedPolls() == 1; }));
  // The acknowledgement is a new change, moving the newest change number from 4 to 5.
  ASSERT_EQ(Call("POST", "/v1/alerts/a1/ack").status, 200);
  Answer got = Read(pending.get());
  EXPECT_THAT(got.ids, ElementsAre("a1"));
  EXPECT_THAT(got.states, ElementsAre("acked"));
  EXPECT_EQ(got.cursor, 5);
  // Once the pull is answered it no longer counts as parked.
  EXPECT_EQ(ParkedPolls(), 0);
}

// The api change wakes the web-only member's pull. It answers with no alerts but with cursor 3,
// past the change it may not see.
TEST_P(PullRoutesTest, ALimitedCallersPollWokenByAnotherProjectAnswersEmptyWithTheNewCursor) {
  InsertAlert({.id = "p1", .project = "api", .seq = 2});
  const std::string limited = MemberKey("limited", "member", {"web"}, "viewer");
  std::future<vn::testing::Reply> pending = CallAsync("/v1/pull?cursor=2&wait=30", limited);
  ASSERT_TRUE(vn::testing::Eventually([] { return ParkedPolls() == 1; }));
  ASSERT_EQ(Call("POST", "/v1/alerts/p1/resolve").status, 200);
  Answer got = Read(pending.get());
  EXPECT_TRUE(got.ids.empty());
  EXPECT_EQ(got.cursor, 3);
}

// Pulls that one change wakes from one cursor read the store once between
// them; each is still answered with its own caller's projects, whichever
// of them read first.
TEST_P(PullRoutesTest, PullsWokenTogetherEachAnswerTheirOwnCallersProjects) {
  InsertAlert({.id = "w1", .project = "web", .seq = 1});
  InsertAlert({.id = "p1", .project = "api", .seq = 2});
  InsertAlert({.id = "p2", .project = "api", .seq = 3});
  const std::string limited = MemberKey("limited", "member", {"web"}, "viewer");
  struct Round {
    const char* alert;
    bool limited_first;
  };
  // Starts at the newest change number (p2's seq 3). Each round's resolve adds one: 4 after the
  // first round, 5 after the second.
  std::int64_t cursor = 3;
  // The two rounds swap which caller parks first, so that each kind of caller gets to be the one
  // that reads the store first.
  for (const Round& round : {Round{"p1", true}, Round{"p2", false}}) {
    SCOPED_TRACE(round.alert);
    const std::string target = "/v1/pull?cursor=" + std::to_string(cursor) + "&wait=30";
    std::future<vn::testing::Reply> first = CallAsync(target, round.limited_first ? limited : "");
    // Waiting for each pull to park in turn keeps both on the same cursor when the change comes.
    ASSERT_TRUE(vn::testing::Eventually([] { return ParkedPolls() == 1; }));
    std::future<vn::testing::Reply> second = CallAsync(target, round.limited_first ? "" : limited);
    ASSERT_TRUE(vn::testing::Eventually([] { return ParkedPolls() == 2; }));
    ASSERT_EQ(Call("POST", std::string("/v1/alerts/") + round.alert + "/resolve").status, 200);
    // The futures are picked by which caller parked first. narrow is always the web-only member's
    // reply and whole is the full key's reply.
    Answer narrow = Read((round.limited_first ? first : second).get());
    Answer whole = Read((round.limited_first ? second : first).get());
    EXPECT_TRUE(narrow.ids.empty());
    EXPECT_THAT(narrow.versions, ElementsAre("web"));
    EXPECT_THAT(whole.ids, ElementsAre(round.alert));
    EXPECT_EQ(narrow.cursor, cursor + 1);
    EXPECT_EQ(whole.cursor, cursor + 1);
    // The next round pulls from where this one ended.
    cursor = whole.cursor;
  }
}

TEST_P(PullRoutesTest, DrainingAndTheTimerEndAParkedPullWithNothing) {
  InsertAlert({.id = "a1", .seq = 4});
  {
    // A one-second poll that nothing wakes: its own timer ends it.
    Answer got = Read(Call("GET", "/v1/pull?cursor=4&wait=1"));
    EXPECT_TRUE(got.ids.empty());
    EXPECT_EQ(got.cursor, 4);
  }
  // With wait=60 only the drain can end this pull within the test.
  std::future<vn::testing::Reply> pending = CallAsync("/v1/pull?cursor=4&wait=60");
  ASSERT_TRUE(vn::testing::Eventually([] { return ParkedPolls() == 1; }));
  // Draining answers the parked pull with no alerts and its own cursor, 4.
  server_->StartDrain();
  Answer got = Read(pending.get());
  EXPECT_TRUE(got.ids.empty());
  EXPECT_EQ(got.cursor, 4);
}

TEST_P(PullRoutesTest, ADamagedAlertIsAnsweredWithoutTheFieldAndPassed) {
  // a1's identifiers is cut off mid-object. a2 has valid identifiers but page_accounts that is not
  // JSON.
  InsertAlert({.id = "a1", .seq = 1, .identifiers = std::string("{\"host\":")});
  InsertAlert({.id = "a2", .seq = 2, .identifiers = std::string(R"({"host":"b"})"),
               .page_accounts = std::string("not json")});
  // Logs are captured before the call, so the line about a1 is caught.
  vn::testing::LogCapture logs;
  vn::testing::Reply reply = Call("GET", "/v1/pull");
  Answer got = Read(reply);
  EXPECT_THAT(got.ids, ElementsAre("a1", "a2"));
  EXPECT_EQ(got.cursor, 2);
  base::JsonValue doc = Parse(reply);
  // A field that cannot be parsed is left out of the alert, while the alert's other fields and the
  // other alerts are still answered.
  EXPECT_EQ(doc.Find("alerts")->Items()[0].Find("identifiers"), nullptr);
  EXPECT_EQ(doc.Find("alerts")->Items()[1].Find("identifiers")->Find("host")->Text(), "b");
  EXPECT_EQ(doc.Find("alerts")->Items()[1].Find("page_accounts"), nullptr);
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("alert a1: identifiers answered empty")));
}

TEST_P(PullRoutesTest, StorageFailureIs500) {
  InsertAlert({.id = "a1"});
  // Makes the alerts table unreadable, so the pull's read fails.
  StoreExec(vn::testing::HideTableSQL("alerts"));
  vn::testing::LogCapture logs;
  vn::testing::Reply reply = Call("GET", "/v1/pull");
  EXPECT_EQ(reply.status, 500);
  // The body gives only the generic storage failure; the detail goes to the log, whose line
  // mentions the pull.
  EXPECT_EQ(reply.body, Error("storage failure"));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("pull")));
}

// The streamed feed against the buffered one: the same bytes for counts
// around the batch size, over the server's own front (chunked once the
// answer passes one batch) and through the chain alone.
class PullStreamTest : public PullRoutesTest {
 protected:
  // The feed after `cursor` as one buffered read encodes it.
  std::string Buffered(std::int64_t cursor) {
    // Builds the expected body with the same steps as the feed: the page after the cursor, its
    // activity decorations relative to Now(), incidents attached, the config versions, the cursor
    // and a trailing newline.
    control::Lease lease = manager_->Acquire(tid_);
    store::Store& st = lease.Store();
    store::PullPage page = st.Pull(cursor);
    internal::decorateAlerts(st, page.Alerts, Now());
    base::JsonValue body = base::JsonValue::Object();
    body.Add("alerts", base::JsonValue::Array(internal::withIncidents(st, page.Alerts)));
    body.Add("config_versions", valid::ToJSON(st.ConfigVersions()));
    body.Add("cursor", base::JsonValue::Int(page.Cursor));
    return base::EncodeJSON(body) + "\n";
  }

  // Adds alerts until the tenant has `total`; every third pair shares a
  // change number, so batches split one transaction's alerts.
  void Grow(int total) {
    // count_ persists across calls, so each call adds only the alerts missing from the total. The
    // repeated 1203 cases add none, and all are written in one transaction committed at the end.
    control::Lease lease = manager_->Acquire(tid_);
    dialect::Tx tx = lease.Store().DB().Begin();
    for (; count_ < total; ++count_) {
      // The id is count_*7919 mod 100000 with five digits: count 1 gives a07919 and count 2 gives
      // a15838. Because 7919 shares no factor with 100000, ids stay distinct below 100000 counts,
      // and id order differs from insertion order. seq = 1 + count - count/3 gives 1, 2, 3, 3, 4,
      // 5, 5 for counts 0 to 6.
      vn::testing::InsertAlert(tx, {.id = fmt::format("a{:05}", (count_ * 7919) % 100000),
                                    .project = count_ % 2 == 0 ? "web" : "api",
                                    .state = count_ % 5 == 0 ? "acked" : "firing",
                                    .seq = 1 + count_ - count_ / 3});
    }
    tx.Commit();
  }

  // On first use, starts a real HTTP server with one I/O thread on a port the system picks (":0")
  // and keeps it for later calls. Each call then sends one raw GET carrying the fixture's key.
  std::optional<http::testing::TestReply> OverFront(const std::string& target) {
    if (!front_) {
      http::ServerOptions options;
      options.address = "127.0.0.1:0";
      options.io_threads = 1;
      front_ = std::make_unique<http::Server>(options, Handler());
      front_->Start();
    }
    return http::testing::RoundTrip(front_->Port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                        key_ + "\r\n\r\n");
  }

  // The front serves the fixture's handler, so it is shut down, within five seconds, before the
  // fixture's own teardown.
  void TearDown() override {
    if (front_) {
      EXPECT_TRUE(front_->Shutdown(std::chrono::seconds(5)));
    }
    front_.reset();
    PullRoutesTest::TearDown();
  }

  void SetUp() override {
    PullRoutesTest::SetUp();
    if (IsSkipped()) return;
    // Many pulls in a row: the plan's data rate is not what is tested.
    control_->SetTenantPlan(tid_, "enterprise");
  }

  // Bodies of a thousand alerts: where they part, not both in full.
  static std::string Difference(const std::string& got, const std::string& want) {
    // An empty string means the two bodies are equal.
    if (got == want) return "";
    // std::mismatch gives the first byte where the bodies differ. The message then shows the two
    // sizes and at most 80 bytes of each body from that byte, set by {:.80}.
    std::size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    return fmt::format("{} bytes against {}, apart from byte {}: {:.80} / {:.80}", got.size(), want.size(), at,
                       got.substr(std::min(at, got.size())), want.substr(std::min(at, want.size())));
  }

  // How many alerts Grow has added so far.
  int count_ = 0;
  std::unique_ptr<http::Server> front_;
};

TEST_P(PullStreamTest, StreamedBodyIsTheBufferedOne) {
  struct Case {
    int alerts;
    std::size_t batch;
  };
  // The counts lie below, at and above a batch of 500. Batches of 7 and 1 split 1203 alerts into
  // many batches.
  const Case cases[] = {{0, 500}, {1, 500}, {499, 500}, {500, 500}, {501, 500}, {1203, 500}, {1203, 7}, {1203, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} alerts, batches of {}", c.alerts, c.batch));
    Grow(c.alerts);
    // The batch size changes for each case while the alerts from earlier cases stay in place.
    server_->SetPullBatchForTest(c.batch);
    for (std::int64_t cursor : {std::int64_t{0}, std::int64_t{400}}) {
      SCOPED_TRACE(cursor);
      std::string target = fmt::format("/v1/pull?cursor={}", cursor);
      std::string want = Buffered(cursor);
      // The same target is checked twice: once through the handler chain alone, then over the real
      // server.
      EXPECT_EQ(Difference(Call("GET", target).body, want), "");
      std::optional<http::testing::TestReply> got = OverFront(target);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(Difference(got->body, want), "");
      EXPECT_EQ(got->header.Get("Content-Type"), "application/json");
      std::size_t n = base::ParseJSONDocument(want).Find("alerts")->Items().size();
      // The answer streams once its alerts fill a batch: 500 alerts in batches of 500 is chunked,
      // while 499 carries a Content-Length.
      if (n >= c.batch) {
        EXPECT_EQ(got->header.Get("Transfer-Encoding"), "chunked") << "past one batch the feed streams";
      } else {
        EXPECT_EQ(got->header.Get("Content-Length"), std::to_string(want.size()));
      }
    }
  }
}

TEST_P(PullStreamTest, AStorageFailureMidStreamCutsTheReplyOff) {
  Grow(9);
  bool failed = false;
  // The hook given with batch size 2 hides the alerts table the first time it runs and does
  // nothing on later runs. failed records that it ran.
  server_->SetPullBatchForTest(2, [&] {
    if (failed) return;
    failed = true;
    StoreExec(vn::testing::HideTableSQL("alerts"));
  });
  vn::testing::LogCapture logs;
  Handler();
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  front_ = std::make_unique<http::Server>(options, Handler());
  front_->Start();
  http::testing::TestConn conn(front_->Port());
  ASSERT_TRUE(conn.Send("GET /v1/pull HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ + "\r\n\r\n"));
  // The client gets no complete reply; the server closes the connection instead.
  EXPECT_FALSE(conn.ReadReply()) << "a cut-off stream is no reply";
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_TRUE(failed);
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("reply cut off")));
}

// More pulls park than the front's pool has threads: none holds a thread
// while it waits, and one change answers every one of them.
TEST_P(PullStreamTest, MorePullsParkThanThePoolHasThreadsAndOneChangeAnswersAll) {
  InsertAlert({.id = "a1", .seq = 4});
  const std::string other = MemberKey("other", "member");
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  // Sixteen pulls against at most two handler threads: if a parked pull held a thread, the later
  // pulls could not park.
  options.max_handler_threads = 2;
  front_ = std::make_unique<http::Server>(options, Handler());
  front_->Start();
  constexpr int kPolls = 16;
  std::vector<std::unique_ptr<http::testing::TestConn>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<http::testing::TestConn>(front_->Port()));
    // Alternating the two members' keys parks pulls of two callers on the same store.
    ASSERT_TRUE(polls.back()->Send("GET /v1/pull?cursor=4&wait=30 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                   (i % 2 == 0 ? key_ : other) + "\r\n\r\n"));
  }
  // All sixteen requests must be parked before the single acknowledgement is made.
  ASSERT_TRUE(vn::testing::Eventually([&] { return front_->SuspendedRequests() == kPolls; }));
  EXPECT_EQ(ParkedPolls(), kPolls);
  EXPECT_LE(front_->WorkerThreads(), 2u);

  ASSERT_EQ(Call("POST", "/v1/alerts/a1/ack").status, 200);
  for (auto& poll : polls) {
    std::optional<http::testing::TestReply> reply = poll->ReadReply();
    ASSERT_TRUE(reply);
    // Copies the raw reply into the Reply type that Read expects.
    Answer got = Read({.status = reply->status, .header = reply->header, .body = reply->body});
    EXPECT_THAT(got.ids, ElementsAre("a1"));
    EXPECT_THAT(got.states, ElementsAre("acked"));
    EXPECT_EQ(got.cursor, 5);
  }
  // Every request has to finish, not only the ones read here, before the parked count and thread
  // count are checked again.
  EXPECT_TRUE(vn::testing::Eventually([&] { return front_->RequestsInFlight() == 0; }));
  EXPECT_EQ(ParkedPolls(), 0);
  EXPECT_LE(front_->WorkerThreads(), 2u);
}

// Runs each test of the fixture once on each storage engine.
VN_INSTANTIATE_ENGINES(PullRoutesTest);
VN_INSTANTIATE_ENGINES(PullStreamTest);

}  // namespace
}  // namespace vn::server
