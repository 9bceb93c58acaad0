// Secret blocks on the real daemon: a leaked bearer token is found, blocked
// over the API, rewritten out of the stored lines (also while a client keeps
// sending it), and redacted from every event that arrives afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kValue[] = "abcdefgh12";
constexpr const char* kOperatorToken = "vno_0123456789abcdef0123456789abcdef";

class SecretBlockE2E : public IngestDaemon {
 protected:
  SecretBlockE2E() { extra_args_ = {"--operator-token", kOperatorToken}; }
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The plan without rates, so neither the history nor the racing writer
    // is held back.
    ASSERT_THAT(Send("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"enterprise"})", kOperatorToken),
                StartsWith("HTTP/1.1 200"));
  }
  // Stored rows that still hold the value, read with the daemon stopped.
  std::int64_t Copies() {
    return StoreCount(
        "SELECT (SELECT COUNT(*) FROM logs WHERE message LIKE '%abcdefgh12%' OR keys_json LIKE '%abcdefgh12%' OR "
        "tags_json LIKE '%abcdefgh12%') + (SELECT COUNT(*) FROM alerts WHERE last_message LIKE '%abcdefgh12%' OR "
        "identifiers_json LIKE '%abcdefgh12%' OR template LIKE '%abcdefgh12%') + (SELECT COUNT(*) FROM templates "
        "WHERE template LIKE '%abcdefgh12%')");
  }
  // An hour ago on the daemon's clock, for log searches.
  static std::string Since() { return std::to_string(std::time(nullptr) - 3600); }
};

TEST_P(SecretBlockE2E, AFoundTokenIsBlockedRewrittenAndRedactedFromThenOn) {
  const std::string event = std::string(R"({"message":"Authorization: Bearer )") + kValue + "\"}";
  ASSERT_THAT(Ingest(event), StartsWith("HTTP/1.1 202"));
  ASSERT_THAT(Ingest(event), StartsWith("HTTP/1.1 202"));

  std::string reply = Send("GET", "/v1/projects/web/secret-findings", "", key_);
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
  base::JsonValue doc = base::ParseJSONDocument(ReplyBody(reply));
  ASSERT_EQ(doc.Find("findings")->size(), 2u) << reply;
  for (const base::JsonValue& f : doc.Find("findings")->Items()) {
    EXPECT_THAT(std::string(f.Find("pattern")->Text()), ::testing::AnyOf("bearer token", "secret key-value"));
    EXPECT_EQ(f.Find("count")->Text(), "2");
    EXPECT_EQ(f.Find("state")->Text(), "open");
  }
  int warnings = 0;
  for (const PulledAlert& a : Alerts()) {
    if (a.rule == "secret-warning" && a.state == "firing" && a.level == 300) ++warnings;
  }
  EXPECT_EQ(warnings, 2);

  reply = Send("POST", "/v1/projects/web/secret-blocks", R"({"value":"short"})", key_);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(reply),
            "{\"error\":\"value must be 8-512 bytes, one token, with no spaces or = : , ; \\\" ' \\u0026 ? / { } [ ] "
            "( ) \\u003c \\u003e\"}\n");

  reply = Send("POST", "/v1/projects/web/secret-blocks", std::string(R"({"value":")") + kValue + "\"}", key_);
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
  doc = base::ParseJSONDocument(ReplyBody(reply));
  EXPECT_GE(std::stoll(std::string(doc.Find("lines_rewritten")->Text())), 2);
  EXPECT_EQ(doc.Find("notice")->Text(),
            "Notifications, webhooks and issue-tracker posts already sent cannot be recalled.");

  reply = Send("GET", "/v1/logs?project=web&since=" + Since(), "", key_);
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
  doc = base::ParseJSONDocument(ReplyBody(reply));
  ASSERT_EQ(doc.Find("lines")->size(), 2u);
  for (const base::JsonValue& l : doc.Find("lines")->Items()) {
    EXPECT_EQ(l.Find("message")->Text(), "Authorization: Bearer [redacted]");
  }
  reply = Send("GET", "/v1/projects/web/secret-findings", "", key_);
  EXPECT_THAT(ReplyBody(reply), HasSubstr(R"("pattern":"bearer token","state":"blocked")"));

  reply = Send("POST", "/v1/projects/web/secret-blocks", std::string(R"({"value":")") + kValue + "\"}", key_);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 409"));
  EXPECT_EQ(ReplyBody(reply), "{\"error\":\"that value is already blocked\"}\n");
  reply = Send("POST", "/v1/projects/web/secret-findings/abc/dismiss", "", key_);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(reply), "{\"error\":\"unknown secret finding\"}\n");

  ASSERT_THAT(Ingest(std::string(R"({"message":"tok=x)") + kValue + "y\"}"), StartsWith("HTTP/1.1 202"));
  reply = Send("GET", "/v1/logs?project=web&q=tok&since=" + Since(), "", key_);
  EXPECT_THAT(ReplyBody(reply), HasSubstr(R"("message":"tok=x[redacted]y")")) << reply;

  // The 201st block of the project.
  {
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    for (int i = 0; i < 199; ++i) {
      st->DB().Exec("INSERT INTO secret_blocks (id, project, source, digest, length, created_at, created_by) "
                    "VALUES (?, 'web', '', ?, 8, 1, 'x')",
                    {"b" + std::to_string(i), std::string(60, 'c') + std::to_string(1000 + i)});
    }
    st->Close();
  }
  reply = Send("POST", "/v1/projects/web/secret-blocks", R"({"value":"anotherValue1"})", key_);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 429"));
  EXPECT_EQ(ReplyBody(reply), "{\"error\":\"a project may hold at most 200 blocked values\"}\n");

  Stop();
  EXPECT_EQ(Copies(), 0);
}

TEST_P(SecretBlockE2E, ABlockRacingAWriterLeavesNoCopy) {
  // A history of several chunks, so the walk takes a while.
  for (int batch = 0; batch < 12; ++batch) {
    std::string body = "[";
    for (int i = 0; i < 100; ++i) body += std::string(i ? "," : "") + "{\"message\":\"old k=" + kValue + "\"}";
    ASSERT_THAT(Ingest(body + "]"), StartsWith("HTTP/1.1 20"));
  }
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread writer([&] {
    while (!done.load() || sent.load() < 20) {
      Ingest(std::string(R"({"message":"new k=)") + kValue + "\"}");
      sent.fetch_add(1);
    }
  });
  std::string reply = Send("POST", "/v1/projects/web/secret-blocks", std::string(R"({"value":")") + kValue + "\"}",
                           key_);
  done = true;
  writer.join();
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
  EXPECT_GE(std::stoll(std::string(base::ParseJSONDocument(ReplyBody(reply)).Find("lines_rewritten")->Text())), 1200);
  Stop();
  EXPECT_EQ(Copies(), 0);
  EXPECT_GE(StoreCount("SELECT COUNT(*) FROM logs WHERE message = 'new k=[redacted]'"), 20);
}

VN_INSTANTIATE_ENGINES(SecretBlockE2E);

}  // namespace
}  // namespace vn::e2e
