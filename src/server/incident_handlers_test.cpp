// The incident routes through the whole chain, on both engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "server/alert_handlers_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

class IncidentRoutesTest : public AlertRoutesTest {
 protected:
  static std::string Text(const base::JsonValue& doc, std::string_view path) {
    const base::JsonValue* v = &doc;
    std::size_t start = 0;
    while (v != nullptr && start <= path.size()) {
      const std::size_t dot = path.find('.', start);
      const std::string_view key = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
      v = v->Find(key);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return v == nullptr ? "<absent>" : std::string(v->Text());
  }
  // Opens an incident; answers its number.
  std::string Open(const std::string& body, const std::string& key = "") {
    vn::testing::Reply reply = Call("POST", "/v1/incidents", body, key);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return Text(Parse(reply), "incident.number");
  }
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      vn::testing::Reply reply = Call(c.method, c.target, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr(c.text));
    }
  }
  std::int64_t Events(const std::string& number, const std::string& kind) {
    return StoreScalar("SELECT COUNT(*) FROM incident_events e JOIN reports r ON r.id = e.incident_id WHERE r.number = " +
                       number + " AND e.kind = '" + kind + "'");
  }
};

TEST_P(IncidentRoutesTest, OpensNumberedSanitisedIncidents) {
  vn::testing::Reply reply = Call("POST", "/v1/incidents", R"({"title":"DB <b>down</b> & slow"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  base::JsonValue doc = Parse(reply);
  EXPECT_EQ(Text(doc, "incident.number"), "1");
  EXPECT_EQ(Text(doc, "incident.reference"), "INC-1");
  EXPECT_EQ(Text(doc, "incident.state"), "open");
  EXPECT_EQ(Text(doc, "incident.title"), "DB down &amp; slow");
  EXPECT_EQ(Audits(tid_, "incident.open"), 1);
  EXPECT_EQ(AuditDetail(tid_, "incident.open"), "INC-1");
  EXPECT_EQ(Events("1", "opened"), 1);
}

TEST_P(IncidentRoutesTest, RefusalsAnswerTheirExactTexts) {
  Open(R"({"title":"one"})");
  const std::vector<Case> cases = {
      {"GET", "/v1/incidents?limit=0", "", 400, "limit is 1-200"},
      {"GET", "/v1/incidents?limit=201", "", 400, "limit is 1-200"},
      {"GET", "/v1/incidents?needs_cause=false", "", 400, "needs_cause is true or omitted"},
      {"GET", "/v1/incidents?before=0", "", 400, "before is an incident number"},
      {"GET", "/v1/incidents?state=closed", "", 400, "state is triage, open or resolved"},
      {"GET", "/v1/incidents/0", "", 404, "unknown incident"},
      {"GET", "/v1/incidents/-3", "", 404, "unknown incident"},
      {"GET", "/v1/incidents/abc", "", 404, "unknown incident"},
      {"POST", "/v1/incidents/1/accept", "", 409, "the incident's state does not allow that"},
      {"POST", "/v1/incidents/1/reopen", "", 409, "the incident's state does not allow that"},
      {"POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate"})", 400,
       "duplicate_of names the incident a duplicate duplicates, and only a duplicate"},
      {"POST", "/v1/incidents/1/resolve", R"({"reason":"declined","duplicate_of":1})", 400,
       "duplicate_of names the incident a duplicate duplicates, and only a duplicate"},
      {"POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate","duplicate_of":1})", 400,
       "duplicate_of is another incident of this team"},
      {"POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate","duplicate_of":99})", 400,
       "duplicate_of is another incident of this team"},
  };
  Check(cases);
}

TEST_P(IncidentRoutesTest, MoreRefusalsAnswerTheirExactTexts) {
  Open(R"({"title":"one"})");
  const std::vector<Case> cases = {
      {"PATCH", "/v1/incidents/1", R"({"title":""})", 400, "title"},
      {"POST", "/v1/incidents/1/entries", R"({"content_md":"x","occurred_at":1})", 400,
       "occurred_at is within the last 400 days and not in the future"},
      {"DELETE", "/v1/incidents/1/alerts/nope", "", 404, "that alert is not on this incident"},
      {"PUT", "/v1/incident-settings", R"({"group_window_minutes":1441})", 400,
       "group_window_minutes must be at most 1440"},
      {"PUT", "/v1/incident-settings", R"({"group_window_minutes":0})", 400, "group_window_minutes is required"},
      {"PUT", "/v1/incidents/99/publish", "{}", 404, "unknown incident"},
      {"PUT", "/v1/incidents/1/publish", R"({"share_link":true})", 409,
       "write a public update first: only public entries leave the team"},
      {"PUT", "/v1/incidents/1/publish", R"({"view_password":"1234567"})", 400,
       "view_password must be between 8 and 72 bytes"},
      {"POST", "/v1/incidents/99/rotate-link", "", 404, "unknown incident"},
  };
  Check(cases);
  vn::testing::Reply dup = Call("POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate"})");
  EXPECT_THAT(dup.body, HasSubstr(R"("rule":"duplicate")"));
}

TEST_P(IncidentRoutesTest, HostileBodiesAreRefusedWholeAndWriteNothing) {
  Open(R"({"title":"one"})");
  std::string ids = R"({"alert_ids":[)";
  for (int i = 0; i < 100000; ++i) ids += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
  ids += "]}";
  vn::testing::Reply many = Call("POST", "/v1/incidents/1/alerts", ids);
  EXPECT_EQ(many.status, 400) << many.body.substr(0, 200);
  const std::string huge = R"({"title":")" + std::string(10 << 20, 'x') + "\"}";
  EXPECT_EQ(Call("POST", "/v1/incidents", huge).status, 400);
  std::string bomb = R"({"title":")";
  for (int i = 0; i < 19; ++i) bomb += "&amp;amp;amp;";  // 247 bytes, under the 256 limit
  bomb += "\"}";
  vn::testing::Reply sane = Call("POST", "/v1/incidents", bomb);
  ASSERT_EQ(sane.status, 201) << sane.body;
  EXPECT_EQ(Text(Parse(sane), "incident.title").substr(0, 13), "&amp;amp;amp;");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM reports"), 2);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_alerts"), 0);
}

TEST_P(IncidentRoutesTest, ListPagesFromOneRowMore) {
  for (int i = 0; i < 3; ++i) Open(R"({"title":"t"})");
  base::JsonValue page = Parse(Call("GET", "/v1/incidents?limit=2"));
  EXPECT_EQ(Text(page, "next"), "2");
  ASSERT_EQ(page.Find("incidents")->size(), 2u);
  base::JsonValue rest = Parse(Call("GET", "/v1/incidents?limit=2&before=2"));
  EXPECT_EQ(rest.Find("next"), nullptr);
  EXPECT_EQ(rest.Find("incidents")->size(), 1u);
  EXPECT_EQ(Parse(Call("GET", "/v1/incidents?limit=3")).Find("next"), nullptr);
}

TEST_P(IncidentRoutesTest, AlertsHeldElsewhereAreMovedOnlyWhenAsked) {
  InsertAlert({.id = "a1"});
  Open(R"({"title":"first","project":"web","alert_id":"a1"})");
  vn::testing::Reply second = Call("POST", "/v1/incidents", R"({"title":"second","alert_id":"a1"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"error":"incident opened, but the alert is on INC-1","number":2,"alert_id":"a1","incident":1})" "\n");
  EXPECT_EQ(Events("2", "opened"), 0);
  EXPECT_EQ(Audits(tid_, "incident.open"), 1);

  vn::testing::Reply attach = Call("POST", "/v1/incidents/2/alerts", R"({"alert_ids":["a1"]})");
  EXPECT_EQ(attach.status, 409);
  EXPECT_THAT(attach.body, HasSubstr("alert a1 is on INC-1; send move to take it"));
  vn::testing::Reply moved = Call("POST", "/v1/incidents/2/alerts", R"({"alert_ids":["a1"],"move":true})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_THAT(Call("GET", "/v1/incidents/1").body, HasSubstr(R"("moved_to":"INC-2")"));
  EXPECT_THAT(Call("GET", "/v1/incidents/2").body, HasSubstr(R"("moved_from":"INC-1")"));
  EXPECT_THAT(Call("GET", "/v1/pull").body, HasSubstr(R"("incident":{"number":2,"reference":"INC-2")"));
}

TEST_P(IncidentRoutesTest, RefusedDuplicateMovesNothing) {
  InsertAlert({.id = "a1"});
  Open(R"({"title":"first","alert_id":"a1"})");
  Open(R"({"title":"target"})");
  ASSERT_EQ(Call("POST", "/v1/incidents/1/resolve", "{}").status, 200);
  vn::testing::Reply again = Call("POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate","duplicate_of":2})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Events("2", "duplicate_received"), 0);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_alerts l JOIN reports r ON r.id = l.incident_id "
                        "WHERE r.number = 1 AND l.related = 1"),
            1)
      << "the alert stays where it was";
}

TEST_P(IncidentRoutesTest, SettingsReadAndStore) {
  EXPECT_EQ(Call("GET", "/v1/incident-settings").body, "{\"group_window_minutes\":30}\n");
  vn::testing::Reply set = Call("PUT", "/v1/incident-settings", R"({"group_window_minutes":45})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\"group_window_minutes\":45}\n");
  EXPECT_EQ(AuditDetail(tid_, "incident.settings.update"), "group_window_minutes");
}

TEST_P(IncidentRoutesTest, ResolvingAnAlertWithACauseResolvesItsOwnIncident) {
  InsertAlert({.id = "a1", .first_seen = 1'772'357'400});
  vn::testing::Reply reply = Call("POST", "/v1/alerts/a1/resolve", R"({"cause":"disk full","fix":"grew volume"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue doc = Parse(reply);
  EXPECT_EQ(Text(doc, "incident.state"), "resolved");
  EXPECT_EQ(Text(doc, "incident.title"), "errors alert (opened 2026-03-01T09:30:00Z)");
  base::JsonValue inc = Parse(Call("GET", "/v1/incidents/" + Text(doc, "incident.number")));
  EXPECT_EQ(Text(inc, "incident.cause"), "disk full");
  EXPECT_EQ(Text(inc, "incident.fix"), "grew volume");
}

TEST_P(IncidentRoutesTest, ProjectLimitedReaderSeesOnlyItsProjects) {
  InsertAlert({.id = "w1", .project = "web"});
  InsertAlert({.id = "p1", .project = "api"});
  // INC-1: an api incident holding a web and an api alert.
  Open(R"({"title":"api","project":"api","alert_id":"p1"})");
  ASSERT_EQ(Call("POST", "/v1/incidents/1/alerts", R"({"alert_ids":["w1"]})").status, 200);
  // INC-2: team-wide, no alerts. INC-3: api only.
  Open(R"({"title":"team"})");
  Open(R"({"title":"api only","project":"api"})");
  const std::string key = MemberKey("resp", "viewer", {"web"}, "responder");

  vn::testing::Reply got = Call("GET", "/v1/incidents/1", "", key);
  ASSERT_EQ(got.status, 200) << got.body;
  base::JsonValue doc = Parse(got);
  EXPECT_EQ(Text(doc, "incident.project"), "");
  EXPECT_EQ(doc.Find("incident")->Find("alert_id"), nullptr);
  ASSERT_EQ(doc.Find("alerts")->size(), 1u);
  EXPECT_EQ(Text(doc.Find("alerts")->Items()[0], "alert_id"), "w1");
  EXPECT_EQ(doc.Find("incident")->Find("projects")->size(), 1u);
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("\"p1\""))) << "nor any timeline item about the api alert";
  EXPECT_THAT(got.body, HasSubstr(R"("alert_id":"w1")"));

  // The cause of the api alert is an entry of INC-1 that the reader does
  // not see; the timeline keeps no trace of it either.
  ASSERT_EQ(Call("POST", "/v1/alerts/p1/resolve", R"({"cause":"disk"})").status, 200);
  base::JsonValue after = Parse(Call("GET", "/v1/incidents/1", "", key));
  EXPECT_EQ(after.Find("entries")->size(), 0u);
  EXPECT_EQ(Parse(Call("GET", "/v1/incidents/1")).Find("entries")->size(), 1u) << "the owner sees it";

  EXPECT_EQ(Call("GET", "/v1/incidents/2", "", key).status, 404) << "team-wide without alerts is out of reach";
  EXPECT_EQ(Call("GET", "/v1/incidents/3", "", key).status, 404);
  base::JsonValue list = Parse(Call("GET", "/v1/incidents", "", key));
  ASSERT_EQ(list.Find("incidents")->size(), 1u);
  EXPECT_EQ(Text(list.Find("incidents")->Items()[0], "number"), "1");

  // Opening needs a granted project; a viewer grant is refused.
  EXPECT_EQ(Call("POST", "/v1/incidents", R"({"title":"x"})", key).status, 404);
  const std::string viewer = MemberKey("view", "viewer", {"web"}, "viewer");
  vn::testing::Reply refused = Call("POST", "/v1/incidents", R"({"title":"x","project":"web"})", viewer);
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("responder role or above required"));

  // A responder writes internal entries only; a stage is kept on the entry.
  EXPECT_EQ(Call("POST", "/v1/incidents/1/entries", R"({"content_md":"x","stage":"identified"})", key).status, 201);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM report_entries WHERE stage = 'identified'"), 1);
  vn::testing::Reply pub = Call("POST", "/v1/incidents/1/entries", R"({"content_md":"x","visibility":"public"})", key);
  EXPECT_EQ(pub.status, 403);
  EXPECT_THAT(pub.body, HasSubstr("a public incident update needs member role or above"));
}

VN_INSTANTIATE_ENGINES(IncidentRoutesTest);

}  // namespace
}  // namespace vn::server
