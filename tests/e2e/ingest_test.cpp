// POST /v1/ingest on the real daemon: templating as clients see it, token
// refusals, batches, bad input, and durability: every event acknowledged
// with 202 before the daemon is killed with SIGKILL is stored after a
// restart, on SQLite and on PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dialect/database.h"
#include "e2e/ingest_daemon.h"
#include "extract/template.h"
#include "store/store.h"
#include "testing/eventually.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOperatorToken = "vno_0123456789abcdef0123456789abcdef";

// What does not depend on the engine runs on SQLite only.
class IngestRoute : public IngestDaemon {};

TEST_P(IngestRoute, TemplatesAreNamedByTheHashOfTheirText) {
  struct Case {
    std::string body;
    std::string tmpl;
  };
  const std::vector<Case> cases = {
      {R"({"message":"user alice logged in from 10.0.0.1","keys":{"user":"alice","ip":"10.0.0.1"}})",
       "user {{ .user }} logged in from {{ .ip }}"},
      // A number becomes its Go-style text first, so it no longer matches.
      {R"({"message":"count 1500000","keys":{"n":1500000}})", "count 1500000"},
      {R"({"message":"took 15ms","keys":{"n":"5"}})", "took 1{{ .n }}ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    std::string reply = Ingest(c.body);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 202"));
    EXPECT_EQ(ReplyBody(reply), "{\"alerted\":false,\"template_id\":\"" + extract::SHA256(c.tmpl) + "\"}\n");
  }
}

TEST_P(IngestRoute, MissingAndUnknownTokensAreRefused) {
  std::string none = HttpExchange(port_, IngestRequest(R"({"message":"m"})", ""));
  EXPECT_THAT(none, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(ReplyBody(none), "{\"error\":\"missing bearer token\"}\n");
  std::string unknown =
      HttpExchange(port_, IngestRequest(R"({"message":"m"})", "vni_" + tid_ + "_" + std::string(48, 'a')));
  EXPECT_THAT(unknown, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(ReplyBody(unknown), "{\"error\":\"unknown token\"}\n");
}

TEST_P(IngestRoute, AnNDJSONBatchWithAMalformedMiddleLineStoresTheOthers) {
  std::string reply =
      Ingest("{\"message\":\"one\"}\n{\"message\":\n{\"message\":\"three\"}\n", "application/x-ndjson");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(reply), "{\"accepted\":2,\"results\":[{\"alerted\":false,\"status\":202,\"template_id\":\"" +
                                  extract::SHA256("one") +
                                  "\"},{\"error\":\"malformed JSON event\",\"status\":400},{\"alerted\":false,"
                                  "\"status\":202,\"template_id\":\"" +
                                  extract::SHA256("three") + "\"}]}\n");
}

TEST_P(IngestRoute, EmptyAndOversizedBatchesAreRefusedAndAThousandIsTaken) {
  auto batch = [](int n) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += std::string(i > 0 ? "," : "") + "{\"message\":\"e\"}";
    return body + "]";
  };
  std::string empty = Ingest("[]");
  EXPECT_THAT(empty, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(empty), "{\"error\":\"a batch needs at least one event\"}\n");
  std::string over = Ingest(batch(1001));
  EXPECT_THAT(over, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(over), "{\"error\":\"a batch holds at most 1000 events\"}\n");
  // The free plan's rate stops this one early, but the batch itself is
  // taken: one result per event.
  std::string full = Ingest(batch(1000));
  EXPECT_THAT(full, StartsWith("HTTP/1.1 200"));
  std::string body = ReplyBody(full);
  std::size_t results = 0;
  for (std::size_t at = body.find("\"status\":"); at != std::string::npos; at = body.find("\"status\":", at + 1)) {
    ++results;
  }
  EXPECT_EQ(results, 1000u);
}

TEST_P(IngestRoute, BadInputIsAnsweredAndNothingOfItIsStored) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string want;  // the start of the reply
  };
  std::string keys129 = R"({"message":"m","keys":{)";
  for (int i = 0; i < 129; ++i) keys129 += std::string(i > 0 ? "," : "") + "\"k" + std::to_string(i) + "\":\"v\"";
  keys129 += "}}";
  const std::vector<Case> cases = {
      {"129 keys", keys129, "application/json", "HTTP/1.1 400"},
      {"4097-byte value", R"({"message":"m","keys":{"v":")" + std::string(4097, 'v') + "\"}}", "application/json",
       "HTTP/1.1 400"},
      {"65537-byte message", R"({"message":")" + std::string(65537, 'm') + "\"}", "application/json",
       "HTTP/1.1 400"},
      {"1e400", R"({"message":"m","keys":{"n":1e400}})", "application/json", "HTTP/1.1 400"},
      // Nesting within the reader's depth is a value like any other; past
      // it the body does not decode.
      {"deep keys", R"({"message":"deep","keys":{"n":)" + std::string(300, '[') + std::string(300, ']') + "}}",
       "application/json", "HTTP/1.1 202"},
      {"too deep keys", R"({"message":"m","keys":{"n":)" + std::string(600, '[') + std::string(600, ']') + "}}",
       "application/json", "HTTP/1.1 400"},
      {"300 KB line", "{\"message\":\"" + std::string(300 * 1024, 'x') + "\"}\n", "application/x-ndjson",
       "HTTP/1.1 400"},
      {"cut mid-line", "{\"message\":\"whole\"}\n{\"message\":\"cu", "application/x-ndjson", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Ingest(c.body, c.content_type);
    EXPECT_THAT(reply, StartsWith(c.want)) << reply.substr(0, 300);
  }
  // A message with a NUL byte and invalid UTF-8 is stored cleaned.
  EXPECT_THAT(Ingest("{\"message\":\"nul \\u0000 and \xFF\"}"), StartsWith("HTTP/1.1 202"));
  // -0 is a number like any other.
  EXPECT_THAT(Ingest(R"({"message":"zero","keys":{"z":-0}})"), StartsWith("HTTP/1.1 202"));

  // A client that goes away halfway through its body stores nothing.
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  std::string half = IngestRequest("[{\"message\":\"never\"},{\"message\":\"never\"}]", token_);
  half.resize(half.size() - 20);
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  ::close(fd);

  Stop();
  // "deep", "whole" from the cut batch, the cleaned message and "zero".
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM logs"), 4);
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM logs WHERE message = 'nul \xEF\xBF\xBD and \xEF\xBF\xBD'"), 1);
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM logs WHERE keys_json = '{\"z\":\"-0\"}'"), 1);
  Start();
}

TEST_P(IngestRoute, RulesOpenAndBumpAlertsAndFireAfterTheThirdSource) {
  for (const char* rule :
       {R"({"name":"boom","match":{"min_level":100,"template_contains":"boom"}})",
        R"({"name":"disk","match":{"min_level":100,"template_contains":"disk full"},)"
        R"("fire_after":{"count":3,"window_minutes":10,"distinct_sources":true}})"}) {
    std::string reply = Send("POST", "/v1/projects/web/rules", rule, key_);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
  }
  std::vector<std::string> tokens = {token_};
  for (const char* name : {"b", "c"}) {
    tokens.push_back(CaptureInBody(
        Send("POST", "/v1/projects/web/sources", std::string(R"({"name":")") + name + "\"}", key_),
        R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re"));
  }
  for (int i = 0; i < 2; ++i) {
    std::string reply = Ingest(R"({"message":"boom","level":500})");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 202"));
    EXPECT_THAT(ReplyBody(reply), StartsWith("{\"alerted\":true,"));
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string reply = HttpExchange(port_, IngestRequest(R"({"message":"disk full on /var"})", tokens[i]));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 202"));
    EXPECT_THAT(ReplyBody(reply), StartsWith(i < 2 ? "{\"alerted\":false," : "{\"alerted\":true,")) << i;
  }
  // The feed names the three sources that reported the disk alert.
  const std::string pulled = ReplyBody(Send("GET", "/v1/pull", "", key_));
  const std::size_t disk = pulled.find(R"("rule":"disk")");
  ASSERT_NE(disk, std::string::npos) << pulled;
  const std::size_t from = pulled.find(R"("reported_by":[)", disk);
  ASSERT_NE(from, std::string::npos) << pulled;
  const std::string reporters = pulled.substr(from, pulled.find(']', from) - from);
  for (const char* source : {"api", "b", "c"}) {
    EXPECT_THAT(reporters, HasSubstr(std::string(R"("source":")") + source + "\"")) << reporters;
  }
  Stop();
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM alerts WHERE rule = 'boom' AND state = 'firing'"), 1);
  EXPECT_EQ(StoreCount("SELECT count FROM alerts WHERE rule = 'boom'"), 2);
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM alerts WHERE rule = 'disk'"), 1);
  EXPECT_EQ(StoreCount(
                         "SELECT COUNT(*) FROM alert_sources s JOIN alerts a ON a.id = s.alert_id WHERE a.rule = 'disk'"),
            3);
  Start();
}

TEST_P(IngestDaemon, EveryAcknowledgedEventSurvivesASigkill) {
  // 64 clients, each on a keep-alive connection of its own, alternate single
  // events and batches of five, so the daemon writes them in shared groups;
  // it is killed once 300 events were acknowledged, while they go on.
  Stop();
  extra_args_ = {"--operator-token", kOperatorToken};
  Start();
  // The plan without an ingest rate, so no client is held back.
  ASSERT_THAT(Send("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"enterprise"})", kOperatorToken),
              ::testing::StartsWith("HTTP/1.1 200"));

  constexpr int kClients = 64;
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<int> acked{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect(port_);
      if (fd < 0) return;
      for (int i = 0;; ++i) {
        std::vector<std::string> names;
        std::string body, type = "application/json";
        const std::string prefix = "event-" + std::to_string(c) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          names.push_back(prefix);
          body = "{\"message\":\"" + names[0] + "\"}";
        } else {
          type = "application/x-ndjson";
          for (int j = 0; j < 5; ++j) {
            names.push_back(prefix + "-" + std::to_string(j));
            body += "{\"message\":\"" + names.back() + "\"}\n";
          }
        }
        std::string reply = Exchange(fd, IngestRequest(body, token_, type));
        if (reply.empty()) break;  // the daemon is gone
        std::vector<std::string> ok;
        if (reply.starts_with("HTTP/1.1 202")) {
          ok.push_back(names[0]);
        } else if (reply.starts_with("HTTP/1.1 200")) {
          // Per-event results, in order.
          std::string rest = ReplyBody(reply);
          for (const std::string& name : names) {
            std::size_t at = rest.find("\"status\":");
            if (at == std::string::npos) break;
            if (rest.compare(at + 9, 3, "202") == 0) ok.push_back(name);
            rest = rest.substr(at + 12);
          }
        }
        std::lock_guard<std::mutex> lock(mu);
        acknowledged.insert(ok.begin(), ok.end());
        acked.store(static_cast<int>(acknowledged.size()));
      }
      ::close(fd);
    });
  }
  // The assertion after the kill says whether 300 were acknowledged.
  (void)vn::testing::Eventually([&] { return acked.load() >= 300; }, std::chrono::seconds(120));
  daemon_->Signal(SIGKILL);
  EXPECT_EQ(daemon_->Wait(), 128 + SIGKILL);
  daemon_.reset();
  for (std::thread& t : clients) t.join();
  ASSERT_GE(acknowledged.size(), 300u);

  // The restarted daemon opens the store as a crash left it.
  Start();
  Stop();
  std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
  std::set<std::string> stored;
  for (const dialect::Row& r : st->DB().Query("SELECT message FROM logs")) stored.insert(r.Text(0));
  st->Close();
  std::size_t lost = 0;
  for (const std::string& name : acknowledged) {
    if (!stored.contains(name)) ++lost;
  }
  EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged events";
  Start();
}

TEST_P(IngestDaemon, ABatchWhoseClientLeftIsStoredWholeOrNotAtAllAndOthersAreServed) {
  Stop();
  extra_args_ = {"--operator-token", kOperatorToken};
  Start();
  ASSERT_THAT(Send("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"enterprise"})", kOperatorToken),
              ::testing::StartsWith("HTTP/1.1 200"));
  // The client sends a batch and is gone before any answer can reach it.
  constexpr int kEvents = 1000;
  std::string body;
  for (int i = 0; i < kEvents; ++i) body += "{\"message\":\"left-" + std::to_string(i) + "\"}\n";
  const std::string request = IngestRequest(body, token_, "application/x-ndjson");
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Another client of the tenant is answered after it, so the writer was
  // not left waiting on the one that left.
  EXPECT_THAT(Ingest(R"({"message":"after"})"), StartsWith("HTTP/1.1 202"));
  // A graceful stop lets the abandoned request finish.
  Stop();
  std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
  const std::int64_t left = st->DB().QueryRow("SELECT COUNT(*) FROM logs WHERE message LIKE 'left-%'").Int(0);
  const std::int64_t after = st->DB().QueryRow("SELECT COUNT(*) FROM logs WHERE message = 'after'").Int(0);
  st->Close();
  EXPECT_TRUE(left == 0 || left == kEvents) << left << " of the batch's events stored";
  EXPECT_EQ(after, 1);
  Start();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, IngestRoute, ::testing::Values(vn::testing::Engine::kSqlite),
                         vn::testing::EngineName);
VN_INSTANTIATE_ENGINES(IngestDaemon);

}  // namespace
}  // namespace vn::e2e
