// Two daemons on one PostgreSQL database: whatever one of them keeps in
// memory about stored state must not outlive a change made through the
// other. Each case warms daemon A, changes the state through daemon B (or,
// for a suspension, through the control database as the operator's tools
// do), and checks what A answers next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialect/database.h"
#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kOperatorToken = "vno_0123456789abcdef0123456789abcdef";
constexpr const char* kPortal = "https://portal.test";
constexpr const char* kTokenPattern = R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re";
constexpr const char* kAgentTokenPattern = R"re("agent_token":"(vnp_[0-9a-f]{16}_[0-9a-f]{48})")re";
constexpr const char* kHeartbeatTokenPattern = R"re("heartbeat_token":"(vnh_[0-9a-f]{16}_[0-9a-f]{48})")re";

// Daemon A is the fixture's own (daemon_, port_); B shares its database.
class SharedDatabase : public IngestDaemon {
 protected:
  SharedDatabase() { extra_args_ = {"--operator-token", kOperatorToken, "--portal-origin", kPortal}; }

  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!IsPostgres()) GTEST_SKIP() << "daemons share a database only on PostgreSQL";
    const std::string data_b = Scratch().Str() + "/data-b";
    std::filesystem::create_directories(data_b);
    WriteDatabaseConfig(data_b, PostgresURL());
    port_b_ = FreePort();
    std::vector<std::string> args{"--data-dir", data_b};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    ASSERT_NO_FATAL_FAILURE(StartListening(&daemon_b_, port_b_, std::move(args)));
    // No rates: the cases send as fast as they can.
    ASSERT_THAT(A("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"enterprise"})", kOperatorToken),
                StartsWith("HTTP/1.1 200"));
  }
  void TearDown() override {
    if (daemon_b_) StopExpectingZero(*daemon_b_);
    IngestDaemon::TearDown();
  }

  std::string A(const std::string& method, const std::string& path, const std::string& body,
                const std::string& token) {
    return APIRequest(port_, method, path, body, token);
  }
  std::string B(const std::string& method, const std::string& path, const std::string& body,
                const std::string& token) {
    return APIRequest(port_b_, method, path, body, token);
  }
  std::string IngestOn(int port, const std::string& token, const std::string& message) {
    return HttpExchange(port, IngestRequest(R"({"message":")" + message + R"(","level":500})", token));
  }
  // A project of its own for a case, with one source; its ingest token.
  std::string Project(const std::string& name) {
    EXPECT_THAT(A("POST", "/v1/projects", R"({"name":")" + name + "\"}", key_), StartsWith("HTTP/1.1 201"));
    std::string token =
        CaptureInBody(A("POST", "/v1/projects/" + name + "/sources", R"({"name":"s"})", key_), kTokenPattern);
    EXPECT_FALSE(token.empty());
    return token;
  }
  // Stored log lines of the project whose message holds `text`.
  std::int64_t Lines(const std::string& project, const std::string& text) {
    return StoreCount("SELECT COUNT(*) FROM logs WHERE project = ? AND message LIKE ?", {project, "%" + text + "%"});
  }
  std::string PublicOn(int port, const std::string& path) {
    return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: portal.test\r\nConnection: close\r\n\r\n");
  }

  int port_b_ = 0;
  std::unique_ptr<DaemonProcess> daemon_b_;
};

// One change through B, seen by A: `warm` makes A remember the state as it
// stands, `change` changes it through B (answered before `check` runs), and
// `check` asks A.
struct Case {
  const char* name;
  std::function<void()> warm;
  std::function<void()> change;
  std::function<void()> check;
};

TEST_P(SharedDatabase, AChangeAnsweredByOneDaemonHoldsOnTheOther) {
  std::string token, fresh, agent, heartbeat, key, key_id, session, block, slug_page;
  std::pair<std::string, std::string> member;

  const std::vector<Case> cases = {
      {"ingest token rotated",
       [&] {
         token = Project("rotated");
         ASSERT_THAT(IngestOn(port_, token, "warm"), StartsWith("HTTP/1.1 202"));
       },
       [&] {
         std::string reply = B("POST", "/v1/projects/rotated/sources/s/rotate-token", "", key_);
         ASSERT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
         fresh = CaptureInBody(reply, kTokenPattern);
       },
       [&] {
         EXPECT_THAT(IngestOn(port_, token, "old token"), StartsWith("HTTP/1.1 401"));
         EXPECT_THAT(IngestOn(port_, fresh, "new token"), StartsWith("HTTP/1.1 202"));
       }},
      {"source deleted",
       [&] {
         token = Project("deleted");
         ASSERT_THAT(IngestOn(port_, token, "warm"), StartsWith("HTTP/1.1 202"));
       },
       [&] { ASSERT_THAT(B("DELETE", "/v1/projects/deleted/sources/s", "", key_), StartsWith("HTTP/1.1 200")); },
       [&] { EXPECT_THAT(IngestOn(port_, token, "after delete"), StartsWith("HTTP/1.1 401")); }},
      {"agent token re-minted",
       [&] {
         Project("agents");
         agent = CaptureInBody(A("POST", "/v1/projects/agents/sources/s/agent-token", "", key_), kAgentTokenPattern);
         ASSERT_THAT(A("GET", "/v1/agent/config", "", agent), StartsWith("HTTP/1.1 200"));
       },
       [&] {
         ASSERT_THAT(B("POST", "/v1/projects/agents/sources/s/agent-token", "", key_), StartsWith("HTTP/1.1 20"));
       },
       [&] { EXPECT_THAT(A("GET", "/v1/agent/config", "", agent), StartsWith("HTTP/1.1 401")); }},
      {"agent token of a deleted source",
       [&] {
         Project("agentgone");
         agent =
             CaptureInBody(A("POST", "/v1/projects/agentgone/sources/s/agent-token", "", key_), kAgentTokenPattern);
         ASSERT_THAT(A("GET", "/v1/agent/config", "", agent), StartsWith("HTTP/1.1 200"));
       },
       [&] { ASSERT_THAT(B("DELETE", "/v1/projects/agentgone/sources/s", "", key_), StartsWith("HTTP/1.1 200")); },
       [&] { EXPECT_THAT(A("GET", "/v1/agent/config", "", agent), StartsWith("HTTP/1.1 401")); }},
      {"heartbeat token re-minted",
       [&] {
         Project("beats");
         heartbeat = CaptureInBody(A("POST", "/v1/projects/beats/sources/s/heartbeat-token", "", key_),
                                   kHeartbeatTokenPattern);
         ASSERT_THAT(A("GET", "/v1/heartbeat/" + heartbeat, "", ""), StartsWith("HTTP/1.1 200"));
       },
       [&] {
         ASSERT_THAT(B("POST", "/v1/projects/beats/sources/s/heartbeat-token", "", key_),
                     StartsWith("HTTP/1.1 20"));
       },
       [&] { EXPECT_THAT(A("GET", "/v1/heartbeat/" + heartbeat, "", ""), StartsWith("HTTP/1.1 401")); }},
      {"heartbeat token of a deleted source",
       [&] {
         Project("beatgone");
         heartbeat = CaptureInBody(A("POST", "/v1/projects/beatgone/sources/s/heartbeat-token", "", key_),
                                   kHeartbeatTokenPattern);
         ASSERT_THAT(A("GET", "/v1/heartbeat/" + heartbeat, "", ""), StartsWith("HTTP/1.1 200"));
       },
       [&] { ASSERT_THAT(B("DELETE", "/v1/projects/beatgone/sources/s", "", key_), StartsWith("HTTP/1.1 200")); },
       [&] { EXPECT_THAT(A("GET", "/v1/heartbeat/" + heartbeat, "", ""), StartsWith("HTTP/1.1 401")); }},
      {"api key revoked",
       [&] {
         const std::string reply = A("POST", "/v1/tenants/" + tid_ + "/keys", "", session_);
         key = CaptureInBody(reply, R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
         key_id = CaptureInBody(reply, R"re("id":"([0-9a-f]+)")re");
         ASSERT_THAT(A("GET", "/v1/projects", "", key), StartsWith("HTTP/1.1 200"));
       },
       [&] {
         ASSERT_THAT(B("DELETE", "/v1/tenants/" + tid_ + "/keys/" + key_id, "", session_),
                     StartsWith("HTTP/1.1 20"));
       },
       [&] { EXPECT_THAT(A("GET", "/v1/projects", "", key), StartsWith("HTTP/1.1 401")); }},
      {"logout",
       [&] {
         session = CaptureInBody(
             A("POST", "/v1/login", R"({"email":"owner@example.com","password":"correct-horse"})", ""),
             R"re("token":"(vns_[0-9a-f]{48})")re");
         ASSERT_THAT(A("GET", "/v1/me", "", session), StartsWith("HTTP/1.1 200"));
       },
       [&] { ASSERT_THAT(B("POST", "/v1/logout", "", session), StartsWith("HTTP/1.1 20")); },
       [&] { EXPECT_THAT(A("GET", "/v1/me", "", session), StartsWith("HTTP/1.1 401")); }},
      {"secret block created",
       [&] {
         token = Project("blocked");
         ASSERT_THAT(IngestOn(port_, token, "Bearer warm1234value"), StartsWith("HTTP/1.1 202"));
       },
       [&] {
         ASSERT_THAT(B("POST", "/v1/projects/blocked/secret-blocks", R"({"value":"leak1234value"})", key_),
                     StartsWith("HTTP/1.1 201"));
       },
       [&] {
         ASSERT_THAT(IngestOn(port_, token, "Bearer leak1234value"), StartsWith("HTTP/1.1 202"));
         EXPECT_EQ(Lines("blocked", "leak1234value"), 0);
         EXPECT_EQ(Lines("blocked", "Bearer [redacted]"), 1);
       }},
      {"secret block deleted",
       [&] {
         token = Project("unblocked");
         block = CaptureInBody(B("POST", "/v1/projects/unblocked/secret-blocks", R"({"value":"open1234value"})", key_),
                               R"re("id":"([0-9a-f]+)")re");
         ASSERT_FALSE(block.empty());
         ASSERT_THAT(IngestOn(port_, token, "Bearer open1234value"), StartsWith("HTTP/1.1 202"));
         ASSERT_EQ(Lines("unblocked", "open1234value"), 0);
       },
       [&] {
         ASSERT_THAT(B("DELETE", "/v1/projects/unblocked/secret-blocks/" + block, "", key_),
                     StartsWith("HTTP/1.1 20"));
       },
       [&] {
         ASSERT_THAT(IngestOn(port_, token, "Bearer open1234value"), StartsWith("HTTP/1.1 202"));
         EXPECT_EQ(Lines("unblocked", "open1234value"), 1);
       }},
      {"secret block racing an ingest",
       [&] {
         token = Project("racing");
         ASSERT_THAT(IngestOn(port_, token, "Bearer race1234value"), StartsWith("HTTP/1.1 202"));
       },
       [&] {
         // A keeps storing the value while B blocks it and rewrites the
         // history; A's last events are sent after B answered.
         std::atomic<bool> done{false};
         std::atomic<int> after{0};
         std::thread writer([&] {
           while (after.load() < 20) {
             const bool answered = done.load();
             IngestOn(port_, token, "Bearer race1234value");
             if (answered) after.fetch_add(1);
           }
         });
         const std::string reply =
             B("POST", "/v1/projects/racing/secret-blocks", R"({"value":"race1234value"})", key_);
         done = true;
         writer.join();
         ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
       },
       [&] { EXPECT_EQ(Lines("racing", "race1234value"), 0); }},
      {"rule created",
       [&] {
         token = Project("ruled");
         ASSERT_THAT(IngestOn(port_, token, "before the rule"), StartsWith("HTTP/1.1 202"));
       },
       [&] {
         ASSERT_THAT(B("POST", "/v1/projects/ruled/rules", R"({"name":"errors","match":{"min_level":1}})", key_),
                     StartsWith("HTTP/1.1 201"));
       },
       [&] {
         ASSERT_THAT(IngestOn(port_, token, "after the rule"), StartsWith("HTTP/1.1 202"));
         int opened = 0;
         for (const PulledAlert& a : Alerts()) opened += a.project == "ruled" && a.rule == "errors";
         EXPECT_EQ(opened, 1);
       }},
      {"member removed",
       [&] {
         member.second = Join("bob@example.com", "member", &member.first);
         ASSERT_THAT(A("GET", "/v1/tenants/" + tid_ + "/members", "", member.second), StartsWith("HTTP/1.1 200"));
       },
       [&] {
         ASSERT_THAT(B("DELETE", "/v1/tenants/" + tid_ + "/members/" + member.first, "", session_),
                     StartsWith("HTTP/1.1 20"));
       },
       [&] {
         EXPECT_THAT(A("GET", "/v1/tenants/" + tid_ + "/members", "", member.second),
                     Not(StartsWith("HTTP/1.1 200")));
       }},
      {"account suspended",
       [&] {
         member.second = Join("carol@example.com", "member", &member.first);
         ASSERT_THAT(A("GET", "/v1/tenants/" + tid_ + "/members", "", member.second), StartsWith("HTTP/1.1 200"));
       },
       [&] {
         // No route suspends: the operator's tools write the control
         // database, as a second daemon would.
         std::unique_ptr<dialect::Database> control = OpenDB("control");
         control->Exec("UPDATE accounts SET suspended_at = 1, suspended_reason = 'abuse' WHERE id = ?",
                       {member.first});
         control->Close();
       },
       [&] {
         const std::string reply = A("GET", "/v1/tenants/" + tid_ + "/members", "", member.second);
         EXPECT_THAT(reply, StartsWith("HTTP/1.1 403"));
         EXPECT_THAT(reply, HasSubstr("account suspended"));
       }},
      {"plan lowered",
       [&] {
         // Far more projects than the lowest plan allows are already there.
         ASSERT_THAT(A("POST", "/v1/projects", R"({"name":"roomy"})", key_), StartsWith("HTTP/1.1 201"));
       },
       [&] {
         ASSERT_THAT(B("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"free"})", kOperatorToken),
                     StartsWith("HTTP/1.1 200"));
       },
       [&] {
         const std::string reply = A("POST", "/v1/projects", R"({"name":"cramped"})", key_);
         EXPECT_THAT(reply, StartsWith("HTTP/1.1 429"));
         EXPECT_THAT(reply, HasSubstr("project quota exceeded"));
       }},
      {"plan raised",
       [&] {
         ASSERT_THAT(A("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"free"})", kOperatorToken),
                     StartsWith("HTTP/1.1 200"));
         ASSERT_THAT(A("POST", "/v1/projects", R"({"name":"grown"})", key_), StartsWith("HTTP/1.1 429"));
       },
       [&] {
         ASSERT_THAT(B("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"enterprise"})", kOperatorToken),
                     StartsWith("HTTP/1.1 200"));
       },
       [&] { EXPECT_THAT(A("POST", "/v1/projects", R"({"name":"grown"})", key_), StartsWith("HTTP/1.1 201")); }},
      {"status page retitled",
       [&] {
         const std::string reply = A("POST", "/v1/status-pages", R"({"slug":"shared","title":"Before"})", key_);
         ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
         slug_page = CaptureInBody(reply, R"re("id":"([0-9a-f]+)")re");
         ASSERT_THAT(ReplyBody(PublicOn(port_, "/status/shared")), HasSubstr("Before"));
       },
       [&] {
         ASSERT_THAT(B("PUT", "/v1/status-pages/" + slug_page, R"({"slug":"shared","title":"After"})", key_),
                     StartsWith("HTTP/1.1 200"));
       },
       [&] {
         // A public page may be served from A's cache until its copy
         // expires (30 seconds); well past that it must show the change.
         std::string body;
         EXPECT_TRUE(vn::testing::Eventually(
             [&] {
               body = ReplyBody(PublicOn(port_, "/status/shared"));
               return body.find("After") != std::string::npos;
             },
             std::chrono::seconds(120), std::chrono::milliseconds(50)))
             << body;
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.warm();
    if (HasFatalFailure()) return;
    c.change();
    if (HasFatalFailure()) return;
    c.check();
  }
}

VN_INSTANTIATE_ENGINES(SharedDatabase);

}  // namespace
}  // namespace vn::e2e
