// POST /v1/ingest through the whole chain: single events, array and
// newline-delimited batches, per-event results and the per-event rate
// limit, on both engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/manager.h"
#include "dialect/database.h"
#include "extract/template.h"
#include "obs/registry.h"
#include "obs/server_metrics.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

class IngestRouteTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    if (IsSkipped()) return;
    tid_ = NewTeam(NewPerson("owner"));
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().CreateProject("web", Now());
    token_ = lease.Store().CreateSource("web", "api", true, Now());
  }

  vn::testing::Reply Post(std::string body, const std::string& content_type = "application/json") {
    return SendWith("POST", "/v1/ingest", {Bearer(token_), {"Content-Type", content_type}}, std::move(body));
  }
  std::int64_t StoreScalar(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Int(0);
  }
  std::string StoreText(const std::string& sql) {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().DB().QueryRow(sql).Text(0);
  }

  std::string tid_;
  std::string token_;
};

TEST_P(IngestRouteTest, OneEventIsStoredAndAnswered202) {
  vn::testing::Reply reply =
      Post(R"({"message":"user alice logged in from 10.0.0.1","keys":{"user":"alice","ip":"10.0.0.1","n":1500000},)"
           R"("tags":["addon:x","check:y","Addon:x","web"],"host":"h1"})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  const std::string sha = extract::SHA256("user {{ .user }} logged in from {{ .ip }}");
  EXPECT_EQ(reply.body, "{\"alerted\":false,\"template_id\":\"" + sha + "\"}\n");
  EXPECT_EQ(StoreScalar("SELECT level FROM logs"), 200);
  EXPECT_EQ(StoreText("SELECT keys_json FROM logs"), R"({"ip":"10.0.0.1","n":"1.5e+06","user":"alice"})");
  EXPECT_EQ(StoreText("SELECT tags_json FROM logs"), R"(["Addon:x","web"])");
  EXPECT_EQ(StoreText("SELECT host FROM logs"), "h1");
}

TEST_P(IngestRouteTest, ANumberAttributeIsMatchedAsItsTextForm) {
  vn::testing::Reply reply = Post(R"({"message":"took 15ms","keys":{"n":5}})");
  ASSERT_EQ(reply.status, 202);
  EXPECT_THAT(reply.body, HasSubstr(extract::SHA256("took 1{{ .n }}ms")));
  reply = Post(R"({"message":"count 1500000","keys":{"n":1500000}})");
  EXPECT_THAT(reply.body, HasSubstr(extract::SHA256("count 1500000")));
}

TEST_P(IngestRouteTest, TokensAreRefusedWithTheirTexts) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, Error("missing bearer token")},
      {{{"Authorization", "Bearer vnk_0000000000000000_00"}}, Error("missing bearer token")},
      {{Bearer("vni_" + tid_ + "_" + std::string(48, '0'))}, Error("unknown token")},
      {{Bearer("vni_ffffffffffffffff_" + std::string(48, '0'))}, Error("unknown token")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    vn::testing::Reply reply = SendWith("POST", "/v1/ingest", c.headers, R"({"message":"m"})");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, c.want);
  }
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM templates"), 0);
}

TEST_P(IngestRouteTest, BadSingleEventsAreRefusedAndNothingIsStored) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // a substring of the reply
  };
  const std::vector<Case> cases = {
      {"not json", 400, "malformed JSON body"},
      {R"({"message":"a"}{"message":"b"})", 400, "unexpected data after JSON body"},
      {"{\"message\":\"a\"}\n{\"message\":\"b\"}", 400, "unexpected data after JSON body"},
      {R"({"message":"m","keys":{"n":1e400}})", 400, "malformed JSON body"},
      {R"({"message":"m","level":1.5})", 400, "malformed JSON body"},
      {R"({"level":-1})", 400, "validation failed"},
      {R"({"message":"m","keys":)" + std::string(200, '[') + std::string(200, ']') + "}", 400, "malformed JSON body"},
      {std::string(262145, ' '), 400, "malformed JSON body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    vn::testing::Reply reply = Post(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.want));
  }
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 0);
}

TEST_P(IngestRouteTest, ANegativeZeroAttributeKeepsItsSign) {
  ASSERT_EQ(Post(R"({"message":"m","keys":{"z":-0}})").status, 202);
  EXPECT_EQ(StoreText("SELECT keys_json FROM logs"), R"({"z":"-0"})");
}

TEST_P(IngestRouteTest, AnNDJSONBatchAnswersEachLineAndStoresTheGoodOnes) {
  vn::testing::Reply reply =
      Post("{\"message\":\"first\"}\r\n\n{\"message\": oops}\n  \n{\"message\":\"third\"}\n",
           "application/x-ndjson; charset=utf-8");
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue body = Parse(reply);
  EXPECT_EQ(body.Find("accepted")->Text(), "2");
  const auto results = body.Find("results")->Items();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Find("status")->Text(), "202");
  EXPECT_EQ(results[0].Find("template_id")->Text(), extract::SHA256("first"));
  EXPECT_EQ(base::EncodeJSON(results[1]), R"({"error":"malformed JSON event","status":400})");
  EXPECT_EQ(results[2].Find("status")->Text(), "202");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 2);
}

TEST_P(IngestRouteTest, AnArrayBatchAnswersEachElementInOrder) {
  vn::testing::Reply reply =
      Post(R"(  [{"message":"ok"}, "a string", {"level":-1}, {"message":"m","keys":{"n":1e400}}, null])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            "{\"accepted\":1,\"results\":["
            "{\"alerted\":false,\"status\":202,\"template_id\":\"" +
                extract::SHA256("ok") +
                "\"},"
                "{\"error\":\"malformed JSON event\",\"status\":400},"
                "{\"error\":\"message: message is required; level: level must be \\u003e= 0\",\"status\":400},"
                "{\"error\":\"malformed JSON event\",\"status\":400},"
                "{\"error\":\"message: message is required\",\"status\":400}]}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 1);
}

TEST_P(IngestRouteTest, BatchesOfNoEventsOrTooManyAreRefusedWhole) {
  std::string many = "[";
  for (int i = 0; i < 1001; ++i) many += std::string(i > 0 ? "," : "") + R"({"message":"m"})";
  many += "]";
  struct Case {
    std::string body;
    std::string content_type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[]", "application/json", Error("a batch needs at least one event")},
      {" \n [ ] ", "application/json", Error("a batch needs at least one event")},
      {"\n \n\r\n", "application/x-ndjson", Error("a batch needs at least one event")},
      {many, "application/json", Error("a batch holds at most 1000 events")},
      {"[{\"message\":\"m\"}", "application/json", Error("malformed JSON array")},
      {"[{\"message\":\"m\"}] trailing", "application/json", Error("malformed JSON array")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    vn::testing::Reply reply = Post(c.body, c.content_type);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.want);
  }
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 0);
}

TEST_P(IngestRouteTest, OnceTheRateLimitRefusesAnEventEveryLaterOneIsRefusedToo) {
  // The free plan's ingest burst is 40 and the fake clock never moves, so
  // the bucket never refills: the wrapper takes one token, events 1 to 39
  // take the rest.
  std::string body;
  for (int i = 0; i < 42; ++i) body += "{\"message\":\"event " + std::to_string(i) + "\"}\n";
  vn::testing::Reply reply = Post(body, "application/x-ndjson");
  ASSERT_EQ(reply.status, 200);
  base::JsonValue parsed = Parse(reply);
  EXPECT_EQ(parsed.Find("accepted")->Text(), "40");
  const auto results = parsed.Find("results")->Items();
  EXPECT_EQ(results[39].Find("status")->Text(), "202");
  EXPECT_EQ(base::EncodeJSON(results[40]), R"({"error":"rate limited","status":429})");
  EXPECT_EQ(base::EncodeJSON(results[41]), R"({"error":"rate limited","status":429})");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 40);

  // The bucket is empty now: the wrapper itself refuses.
  vn::testing::Reply refused = Post(R"({"message":"m"})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, Error("rate limit exceeded"));
}

TEST_P(IngestRouteTest, AnEventPastTheAlertCapIsRefused429AndNotStored) {
  {
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().DB().Exec(
        "INSERT INTO rules (project, name, definition_json, created_at, updated_at) "
        "VALUES ('web', 'all', '{\"match\":{\"min_level\":100}}', 1, 1)");
    // The free plan allows 1000 alerts: fill them up.
    lease.Store().DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, state, level, count, last_message, "
        "first_seen, last_seen, last_notified_at, updated_seq) "
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 1000) "
        "SELECT 'a' || i, 'web', 'other', '', '', 'firing', 200, 1, 'm', 0, 0, 0, 0 FROM seq");
  }
  vn::testing::Reply reply = Post(R"({"message":"one alert too many"})");
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, Error("storage quota exceeded"));
  vn::testing::Reply batch = Post("{\"message\":\"again\"}\n", "application/x-ndjson");
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body, "{\"accepted\":0,\"results\":[{\"error\":\"storage quota exceeded\",\"status\":429}]}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM logs"), 0);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM templates"), 0);
}

TEST_P(IngestRouteTest, TheIngestCountersCountEventsWithTheirBytes) {
  const obs::ServerMetrics m = obs::DeclareServerMetrics(obs::Default());
  const std::string one = R"({"message":"one"})";
  const std::string two = R"({"message":"second one"})";
  const std::string bad = R"({"level":-1})";
  struct Case {
    std::string name, body, content_type;
    std::uint64_t accepted, bytes, invalid;
  };
  const std::vector<Case> cases = {
      {"single", one, "application/json", 1, one.size(), 0},
      {"batch", "[" + one + "," + two + ", " + one + "]", "application/json", 3, 2 * one.size() + two.size(), 0},
      {"partly rejected batch", one + "\n" + bad + "\nnot json\n" + two + "\n", "application/x-ndjson", 2,
       one.size() + two.size(), 2},
      {"batch refused whole", "[", "application/json", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t accepted = m.ingest_events.Value({"result", "accepted", "reason", ""});
    const std::uint64_t bytes = m.ingest_bytes.Value();
    const std::uint64_t invalid = m.ingest_events.Value({"result", "rejected", "reason", "invalid"});
    vn::testing::Reply reply = Post(c.body, c.content_type);
    EXPECT_LT(reply.status, 500) << reply.body;
    EXPECT_EQ(m.ingest_events.Value({"result", "accepted", "reason", ""}) - accepted, c.accepted);
    EXPECT_EQ(m.ingest_bytes.Value() - bytes, c.bytes);
    EXPECT_EQ(m.ingest_events.Value({"result", "rejected", "reason", "invalid"}) - invalid, c.invalid);
  }
}

VN_INSTANTIATE_ENGINES(IngestRouteTest);

}  // namespace
}  // namespace vn::server
