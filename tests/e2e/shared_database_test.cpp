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
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dialect/database.h"
#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"
#include "testing/stub_server.h"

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
    ASSERT_NO_FATAL_FAILURE(StartB());
    // No rates: the cases send as fast as they can.
    ASSERT_THAT(A("POST", "/v1/tenants/" + tid_ + "/plan", R"({"plan":"enterprise"})", kOperatorToken),
                StartsWith("HTTP/1.1 200"));
  }
  // (Re)starts daemon B on a fresh port with extra_args_.
  void StartB() {
    port_b_ = FreePort();
    std::vector<std::string> args{"--data-dir", Scratch().Str() + "/data-b"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    args.insert(args.end(), b_only_args_.begin(), b_only_args_.end());
    StartListening(&daemon_b_, port_b_, std::move(args));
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
  // Flags of B alone, after extra_args_.
  std::vector<std::string> b_only_args_;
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

// Both daemons doing the tenant's background work, with every loop ticking
// each second and a loopback receiver standing in for the team's webhook:
// what it gets is counted per notification (the payload's bytes name the
// alert, the event and the time of the change).
class SharedWork : public SharedDatabase {
 protected:
  SharedWork() {
    base_args_ = {"--operator-token", kOperatorToken, "--portal-origin", kPortal, "--unsafe-loopback-webhooks",
                  "--tick-interval", "1s"};
    extra_args_ = base_args_;
  }

  // A project of its own with one source, the rule `rule_json` and a
  // webhook to the receiver; its ingest token.
  std::string Watched(const std::string& project, const std::string& rule_json) {
    std::string token = Project(project);
    EXPECT_THAT(A("POST", "/v1/projects/" + project + "/rules", rule_json, key_), StartsWith("HTTP/1.1 201"));
    EXPECT_THAT(A("POST", "/v1/projects/" + project + "/webhooks", R"({"url":")" + receiver_.URL() + "/hook\"}",
                  key_),
                StartsWith("HTTP/1.1 201"));
    return token;
  }
  // An event of host `host` posted to the daemon on `port`.
  std::string Fire(int port, const std::string& token, const std::string& host) {
    return HttpExchange(
        port, IngestRequest(R"({"message":"db down","level":500,"keys":{"host":")" + host + R"("}})", token));
  }
  // Both daemons stopped and started again at once, their clocks `offset`
  // ahead: their loops tick together, so their passes meet.
  void RestartBothAhead(const std::string& offset) {
    daemon_->Signal(SIGTERM);
    daemon_b_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    EXPECT_EQ(daemon_b_->Wait(), 0) << daemon_b_->Stderr();
    port_ = FreePort();
    port_b_ = FreePort();
    auto args = [&](const std::string& data, int port) {
      std::vector<std::string> a{"--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", data};
      a.insert(a.end(), base_args_.begin(), base_args_.end());
      a.insert(a.end(), {"--clock-offset", offset});
      return a;
    };
    daemon_ = std::make_unique<DaemonProcess>(args(data_, port_));
    daemon_b_ = std::make_unique<DaemonProcess>(args(Scratch().Str() + "/data-b", port_b_));
    for (DaemonProcess* d : {daemon_.get(), daemon_b_.get()}) {
      ASSERT_TRUE(d->WaitForLog("listening on")) << d->Stderr();
    }
    ASSERT_TRUE(WaitForListener(port_));
    ASSERT_TRUE(WaitForListener(port_b_));
  }
  std::string OwnerID() {
    return CaptureInBody(A("GET", "/v1/me", "", session_), R"re("id":"([^"]+)")re");
  }

  // Each notification the receiver got (its payload), with the number of
  // POSTs that carried it.
  std::map<std::string, int> Received() {
    std::map<std::string, int> got;
    for (const vn::testing::StubRequest& r : receiver_.Requests()) ++got[r.body];
    return got;
  }
  // Every delivery row's payload, with its status and attempts.
  std::vector<std::tuple<std::string, std::string, std::int64_t>> Rows() {
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
    for (const dialect::Row& r : st->DB().Query("SELECT payload, status, attempts FROM deliveries")) {
      out.emplace_back(r.Text(0), r.Text(1), r.Int(2));
    }
    st->Close();
    return out;
  }
  // Waits until at least `n` notifications arrived and no row is pending.
  bool Settled(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return vn::testing::Eventually(
        [&] {
          return Received().size() >= n &&
                 StoreCount("SELECT COUNT(*) FROM deliveries WHERE status = 'pending'") == 0;
        },
        limit, std::chrono::milliseconds(250));
  }
  // Delivery rows of the project's `event`.
  std::int64_t Queued(const std::string& project, const std::string& event) {
    return StoreCount("SELECT COUNT(*) FROM deliveries d JOIN webhook_endpoints e ON e.id = d.endpoint_id "
                      "WHERE e.project = ? AND d.event = ?",
                      {project, event});
  }

  std::vector<std::string> base_args_;
  vn::testing::StubServer receiver_;
};

TEST_P(SharedWork, EachNotificationIsSentOnceAndEachStepQueuedOnce) {
  // Answers that take a while make each pass long, so the daemons' passes
  // over the team overlap.
  receiver_.SetHandler([](const vn::testing::StubRequest&) {
    return vn::testing::StubResponse{.status = 200, .delay = std::chrono::milliseconds(20)};
  });
  const std::string owner = OwnerID();
  ASSERT_FALSE(owner.empty());
  const std::string ladder =
      Watched("ladder", R"({"name":"ladder","match":{"min_level":400},"identifier_keys":["host"],"escalations":[)"
                        R"({"after_minutes":10,"accounts":[")" + owner + R"("]},)"
                        R"({"after_minutes":20,"accounts":[")" + owner + R"("]}]})");
  const std::string renotify =
      Watched("renotify", R"({"name":"renotify","match":{"min_level":400},"identifier_keys":["host"],)"
                          R"("renotify_minutes":10,"max_renotify":2})");
  constexpr int kAlerts = 200;
  for (int i = 0; i < kAlerts; ++i) {
    SCOPED_TRACE(i);
    // Each project's events go to both daemons in turn.
    const std::string reply = Fire(i % 2 == 0 ? port_ : port_b_, i < kAlerts / 2 ? ladder : renotify,
                                   "h" + std::to_string(i));
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 202")) << reply;
  }
  ASSERT_TRUE(Settled(kAlerts)) << Received().size();
  // Ten minutes on: the first ladder level and the first re-notification
  // fall due on both daemons' ticks at once; ten more: the second of each.
  ASSERT_NO_FATAL_FAILURE(RestartBothAhead("11m"));
  ASSERT_TRUE(Settled(2 * kAlerts)) << Received().size();
  ASSERT_NO_FATAL_FAILURE(RestartBothAhead("22m"));
  ASSERT_TRUE(Settled(3 * kAlerts)) << Received().size();

  // Each step queued once per alert.
  EXPECT_EQ(Queued("ladder", "alert.opened"), kAlerts / 2);
  EXPECT_EQ(Queued("ladder", "alert.escalated"), kAlerts);
  EXPECT_EQ(Queued("renotify", "alert.opened"), kAlerts / 2);
  EXPECT_EQ(Queued("renotify", "alert.escalated"), kAlerts);
  for (const PulledAlert& a : Alerts()) {
    SCOPED_TRACE(a.id);
    EXPECT_EQ(a.escalation_level, 2);
  }
  // Each row sent once, in one attempt, and each notification received once.
  const std::map<std::string, int> got = Received();
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(3 * kAlerts));
  EXPECT_EQ(got.size(), rows.size());
  int unsettled = 0, retried = 0, missing = 0, repeated = 0;
  for (const auto& [payload, status, attempts] : rows) {
    unsettled += status != "delivered";
    retried += attempts != 1;
    auto it = got.find(payload);
    missing += it == got.end();
    repeated += it != got.end() && it->second != 1;
  }
  EXPECT_EQ(unsettled, 0);
  EXPECT_EQ(retried, 0) << "rows sent more than once";
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0) << "notifications received more than once";
}

TEST_P(SharedWork, ADaemonKilledMidBurstLosesNothing) {
  // Answers that take a while keep sends in flight when the kill comes.
  receiver_.SetHandler([](const vn::testing::StubRequest&) {
    return vn::testing::StubResponse{.status = 200, .delay = std::chrono::milliseconds(20)};
  });
  const std::string token =
      Watched("burst", R"({"name":"burst","match":{"min_level":400},"identifier_keys":["host"]})");
  constexpr int kAlerts = 150;
  auto fire = [&](int i, int port) {
    SCOPED_TRACE(i);
    const std::string reply = Fire(port, token, "h" + std::to_string(i));
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 202")) << reply;
  };
  // The first half of the burst to both daemons in turn; once the sends
  // are under way, daemon A dies, and its clients send the rest to B.
  for (int i = 0; i < kAlerts / 2; ++i) ASSERT_NO_FATAL_FAILURE(fire(i, i % 2 == 0 ? port_ : port_b_));
  ASSERT_TRUE(vn::testing::Eventually([&] { return receiver_.RequestCount() >= 20; }, std::chrono::seconds(60)));
  daemon_->Signal(SIGKILL);
  EXPECT_EQ(daemon_->Wait(), 128 + SIGKILL);
  daemon_.reset();
  for (int i = kAlerts / 2; i < kAlerts; ++i) ASSERT_NO_FATAL_FAILURE(fire(i, port_b_));

  // The rows the killed daemon held pass to the other once their lease ends.
  const auto delivered = [&] {
    const std::map<std::string, int> got = Received();
    for (const auto& [payload, status, attempts] : Rows()) {
      if (status != "delivered" || !got.contains(payload)) return false;
    }
    return true;
  };
  ASSERT_TRUE(vn::testing::Eventually(delivered, std::chrono::seconds(180), std::chrono::milliseconds(500)));
  int repeated = 0;
  for (const auto& [payload, posts] : Received()) repeated += posts > 1;
  std::cout << "notifications sent again after the kill (in flight, or answered and not yet recorded): " << repeated
            << "\n";
  RecordProperty("repeated_after_kill", repeated);
}

VN_INSTANTIATE_ENGINES(SharedWork);

// A daemon that goes leaves its team's work to the other, though no request
// of that team ever reaches the other again. B's clock runs 21 minutes
// ahead, so the second step (20 minutes) of a ladder whose alert opened on
// A is due on B at once; the receiver refuses everything until A is gone,
// so A leaves its delivery unsent.
class Failover : public SharedWork {
 protected:
  Failover() { b_only_args_ = {"--clock-offset", "21m"}; }

  // What the receiver accepted (answered 200), by payload.
  struct Accepted {
    std::atomic<bool> refusing{true};
    std::mutex mu;
    std::map<std::string, int> posts;
  };

  // This daemon's ID among those sharing the database, from its log.
  static std::string DaemonID(DaemonProcess& d) {
    std::smatch m;
    const std::string err = d.Stderr();
    static const std::regex kLine("daemon ([0-9a-f]{16}) shares the database");
    return std::regex_search(err, m, kLine) ? m[1].str() : "";
  }
  // When the daemon `id` was last heard from (the database's seconds).
  std::int64_t SeenAt(const std::string& id) {
    std::unique_ptr<dialect::Database> control = OpenDB("control");
    const std::optional<dialect::Row> r = control->QueryOne("SELECT seen_at FROM daemons WHERE id = ?", {id});
    const std::int64_t seen = r ? r->Int(0) : -1;
    control->Close();
    return seen;
  }

  // A opens an alert of a two-step ladder and fails to deliver it, then is
  // stopped by `sig`; B, never asked anything, must page the later step and
  // deliver both notifications, each once.
  void AlertOnAThenStopA(int sig, const std::string& b_says) {
    auto accepted = std::make_shared<Accepted>();
    receiver_.SetHandler([accepted](const vn::testing::StubRequest& r) {
      if (accepted->refusing) return vn::testing::StubResponse{.status = 503};
      std::lock_guard<std::mutex> lock(accepted->mu);
      ++accepted->posts[r.body];
      return vn::testing::StubResponse{.status = 200};
    });
    // B's first runs after its start look at the team before the alert
    // exists: of B's beats (one at its start, one as each escalation run
    // begins), the second after the first one seen comes after its first
    // escalation run ended.
    const std::string b = DaemonID(*daemon_b_);
    ASSERT_FALSE(b.empty()) << daemon_b_->Stderr();
    std::int64_t seen = -1;
    ASSERT_TRUE(vn::testing::Eventually([&] { return (seen = SeenAt(b)) >= 0; }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(100)));
    for (int beats = 0; beats < 2; ++beats) {
      ASSERT_TRUE(vn::testing::Eventually([&] { return SeenAt(b) > seen; }, std::chrono::seconds(60),
                                          std::chrono::milliseconds(100)));
      seen = SeenAt(b);
    }

    const std::string owner = OwnerID();
    ASSERT_FALSE(owner.empty());
    const std::string token =
        Watched("failover", R"({"name":"ladder","match":{"min_level":400},"escalations":[)"
                            R"({"after_minutes":10,"accounts":[")" + owner + R"("]},)"
                            R"({"after_minutes":20,"accounts":[")" + owner + R"("]}]})");
    ASSERT_THAT(Fire(port_, token, "h1"), StartsWith("HTTP/1.1 202"));
    ASSERT_TRUE(receiver_.WaitForRequests(1, std::chrono::seconds(60))) << "A tried its delivery";
    daemon_->Signal(sig);
    EXPECT_EQ(daemon_->Wait(), sig == SIGKILL ? 128 + SIGKILL : 0) << daemon_->Stderr();
    daemon_.reset();
    accepted->refusing = false;

    const auto posts = [&] {
      std::lock_guard<std::mutex> lock(accepted->mu);
      return accepted->posts;
    };
    const auto has = [](const std::string& payload, const char* part) {
      return payload.find(part) != std::string::npos;
    };
    const auto both = [&] {
      bool opened = false, second = false;
      for (const auto& [payload, n] : posts()) {
        opened = opened || has(payload, R"("event":"alert.opened")");
        second = second || (has(payload, R"("event":"alert.escalated")") && has(payload, R"("escalation_level":2)"));
      }
      return opened && second;
    };
    ASSERT_TRUE(vn::testing::Eventually(both, std::chrono::seconds(120), std::chrono::milliseconds(250)))
        << daemon_b_->Stderr();
    EXPECT_TRUE(daemon_b_->WaitForLog(b_says)) << daemon_b_->Stderr();
    EXPECT_EQ(StoreCount("SELECT MAX(escalation_level) FROM alerts"), 2);
    ASSERT_TRUE(Settled(2));
    for (const auto& [payload, n] : posts()) EXPECT_EQ(n, 1) << payload;
    EXPECT_EQ(Rows().size(), 2u) << "opened, then the ladder's second step";
  }
};

TEST_P(Failover, AKilledDaemonsAlertIsPagedAndDeliveredByAnother) {
  // Taken for gone once not heard from for 4 ticks.
  ASSERT_NO_FATAL_FAILURE(AlertOnAThenStopA(SIGKILL, "was not heard from for over 4s"));
}

TEST_P(Failover, AStoppedDaemonsAlertIsPagedAndDeliveredByAnother) {
  ASSERT_NO_FATAL_FAILURE(AlertOnAThenStopA(SIGTERM, "stopped; every tenant is visited once"));
}

VN_INSTANTIATE_ENGINES(Failover);

}  // namespace
}  // namespace vn::e2e
