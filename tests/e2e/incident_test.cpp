// Incidents on the real daemon, on both engines: opening and numbering,
// grouping of alerts that open as events arrive (times moved back in the
// store stand in for waiting), the 500-alert cap, the refusals with their
// exact texts, alerts held by another incident, the grouping window
// setting, an alert resolved with its cause, and the incident events a
// webhook receiver gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/stub_server.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Incidents : public IngestDaemon {
 protected:
  Incidents() { extra_args_ = {"--unsafe-loopback-webhooks", "--tick-interval", "1s"}; }
  void SetUp() override {
    IngestDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
                StartsWith("HTTP/1.1 201"));
  }
  base::JsonValue Body(const std::string& reply) { return base::ParseJSONDocument(ReplyBody(reply)); }
  static std::string Text(const base::JsonValue& doc, std::string_view a, std::string_view b = "") {
    const base::JsonValue* v = doc.Find(a);
    if (v != nullptr && !b.empty()) v = v->Find(b);
    return v == nullptr ? "<absent>" : std::string(v->Text());
  }
  // Writes into the tenant's store beside the running daemon.
  void StoreExec(const std::string& sql) {
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    st->DB().Exec(sql);
    st->Close();
  }
  // Opens an alert with a message of its own; answers its ID.
  std::string NewAlert(const std::string& message) {
    EXPECT_THAT(Ingest(R"({"message":")" + message + R"(","level":500})"), StartsWith("HTTP/1.1 2"));
    for (const PulledAlert& a : Alerts()) {
      if (a.message == message) return a.id;
    }
    ADD_FAILURE() << "no alert for " << message;
    return "";
  }
  std::string HolderOf(const std::string& alert_id) {
    base::JsonValue doc = Body(Send("GET", "/v1/pull?cursor=0", "", key_));
    for (const base::JsonValue& a : doc.Find("alerts")->Items()) {
      if (a.Find("id")->Text() == alert_id) return Text(a, "incident", "reference");
    }
    return "<no alert>";
  }
  static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
  // Moves every link of incident `number` back: attached `attached_ago`
  // and opened `opened_ago` seconds ago.
  void Age(const std::string& number, std::int64_t attached_ago, std::int64_t opened_ago) {
    StoreExec("UPDATE incident_alerts SET attached_at = " + std::to_string(Now() - attached_ago) +
              ", opened_at = " + std::to_string(Now() - opened_ago) +
              " WHERE incident_id = (SELECT id FROM reports WHERE number = " + number + ")");
  }

  testing::StubServer receiver_;
};

TEST_P(Incidents, NumbersTitlesAndRefusals) {
  const std::string first = Send("POST", "/v1/incidents", R"({"title":"DB <b>down</b> & slow"})", key_);
  ASSERT_THAT(first, StartsWith("HTTP/1.1 201")) << first;
  base::JsonValue doc = Body(first);
  EXPECT_EQ(Text(doc, "incident", "number"), "1");
  EXPECT_EQ(Text(doc, "incident", "reference"), "INC-1");
  EXPECT_EQ(Text(doc, "incident", "state"), "open");
  EXPECT_EQ(Text(doc, "incident", "title"), "DB down &amp; slow");

  ASSERT_THAT(Send("POST", "/v1/incidents", R"({"title":"two"})", key_), StartsWith("HTTP/1.1 201"));
  {
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    ASSERT_TRUE(st->DeleteIncident(st->IncidentByNumber(2).ID));
    st->Close();
  }
  EXPECT_EQ(Text(Body(Send("POST", "/v1/incidents", R"({"title":"three"})", key_)), "incident", "number"), "3")
      << "the deleted highest number is never reused";

  struct Case {
    std::string method, path, body, status, text;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/incidents?limit=0", "", "400", "limit is 1-200"},
      {"GET", "/v1/incidents?needs_cause=false", "", "400", "needs_cause is true or omitted"},
      {"GET", "/v1/incidents?before=0", "", "400", "before is an incident number"},
      {"GET", "/v1/incidents/0", "", "404", "unknown incident"},
      {"POST", "/v1/incidents/1/accept", "", "409", "the incident's state does not allow that"},
      {"POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate"})", "400", R"("rule":"duplicate")"},
      {"POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate","duplicate_of":1})", "400",
       "duplicate_of is another incident of this team"},
      {"GET", "/v1/incident-settings", "", "200", R"({"group_window_minutes":30})"},
      {"PUT", "/v1/incident-settings", R"({"group_window_minutes":1441})", "400",
       "group_window_minutes must be at most 1440"},
  };
  for (const Case& c : cases) {
    const std::string reply = Send(c.method, c.path, c.body, key_);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + c.status)) << c.method << " " << c.path << "\n" << reply;
    EXPECT_THAT(ReplyBody(reply), HasSubstr(c.text)) << c.method << " " << c.path;
  }
}

TEST_P(Incidents, AlertsGroupMoveAndResolveWithTheirCause) {
  ASSERT_THAT(Send("POST", "/v1/projects/web/webhooks", R"({"url":")" + receiver_.URL() + R"(/hook"})", key_),
              StartsWith("HTTP/1.1 201"));
  const std::string a1 = NewAlert("disk full");
  const std::string opened =
      Send("POST", "/v1/incidents", R"({"title":"disk","project":"web","alert_id":")" + a1 + "\"}", key_);
  ASSERT_THAT(opened, StartsWith("HTTP/1.1 201")) << opened;
  const std::string n = Text(Body(opened), "incident", "number");

  // Ten minutes after the last activity an alert of the same rule joins.
  Age(n, 600, 600);
  const std::string a2 = NewAlert("cpu hot");
  EXPECT_EQ(HolderOf(a2), "INC-" + n);
  // 31 minutes after, with the window at 30, it does not.
  Age(n, 31 * 60, 31 * 60);
  const std::string a3 = NewAlert("memory low");
  EXPECT_EQ(HolderOf(a3), "<absent>");
  // Recent activity, but the first alert over a day old: no.
  Age(n, 60, 25 * 3600);
  const std::string a4 = NewAlert("swap full");
  EXPECT_EQ(HolderOf(a4), "<absent>");

  // Held elsewhere: opening answers the partial state, attach asks for move.
  const std::string held = Send("POST", "/v1/incidents", R"({"title":"again","alert_id":")" + a1 + "\"}", key_);
  EXPECT_THAT(held, StartsWith("HTTP/1.1 409"));
  const std::string m = CaptureInBody(held, R"re("number":([0-9]+))re");
  EXPECT_EQ(ReplyBody(held), R"({"error":"incident opened, but the alert is on INC-)" + n + R"(","number":)" + m +
                                 R"(,"alert_id":")" + a1 + R"(","incident":)" + n + "}\n");
  const std::string attach = Send("POST", "/v1/incidents/" + m + "/alerts", R"({"alert_ids":[")" + a1 + "\"]}", key_);
  EXPECT_THAT(attach, StartsWith("HTTP/1.1 409"));
  EXPECT_THAT(ReplyBody(attach), HasSubstr("alert " + a1 + " is on INC-" + n + "; send move to take it"));
  EXPECT_THAT(Send("POST", "/v1/incidents/" + m + "/alerts", R"({"alert_ids":[")" + a1 + R"("],"move":true})", key_),
              StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Send("GET", "/v1/incidents/" + n, "", key_), HasSubstr(R"("moved_to":"INC-)" + m + "\""));
  EXPECT_THAT(Send("GET", "/v1/incidents/" + m, "", key_), HasSubstr(R"("moved_from":"INC-)" + n + "\""));

  // 498 held and 3 more is over the cap (the newest alert was grouped into
  // the incident that now holds a1, so it is taken with move).
  const std::string big = Text(Body(Send("POST", "/v1/incidents", R"({"title":"big"})", key_)), "incident", "number");
  StoreExec("INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at, "
            "project, rule, message, opened_at) SELECT 'fill' || CAST(n AS TEXT), r.id, 'gone' || CAST(n AS TEXT), 1, "
            "'', 'human', 1, 'web', 'x', 'm', 1 FROM reports r, (WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL "
            "SELECT n + 1 FROM s WHERE n < 498) SELECT n FROM s) AS fill WHERE r.number = " + big);
  const std::string a5 = NewAlert("fan broken");
  const std::string capped = Send("POST", "/v1/incidents/" + big + "/alerts",
                                  R"({"move":true,"alert_ids":[")" + a3 + R"(",")" + a4 + R"(",")" + a5 + "\"]}", key_);
  EXPECT_THAT(capped, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(ReplyBody(capped), HasSubstr("an incident may hold at most 500 alerts"));

  // A cause on an alert in no incident opens and resolves one for it.
  const std::string resolved =
      Send("POST", "/v1/alerts/" + a3 + "/resolve", R"({"cause":"disk full","fix":"grew volume"})", key_);
  ASSERT_THAT(resolved, StartsWith("HTTP/1.1 200")) << resolved;
  base::JsonValue alert = Body(resolved);
  EXPECT_EQ(Text(alert, "incident", "state"), "resolved");
  EXPECT_THAT(Text(alert, "incident", "title"), StartsWith("errors alert (opened "));

  // The receiver hears of incidents with their numbers.
  EXPECT_TRUE(vn::testing::Eventually(
      [&] {
        for (const testing::StubRequest& req : receiver_.Requests()) {
          if (req.body.find(R"("event":"incident.opened")") != std::string::npos &&
              req.body.find(R"("incident":)" + n + ",") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(250)))
      << daemon_->Stderr();
}

VN_INSTANTIATE_ENGINES(Incidents);

}  // namespace
}  // namespace vn::e2e
