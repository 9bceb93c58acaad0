// The incident routes through the whole chain, on both engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/rule.h"
#include "server/alert_handlers_test_fixture.h"
#include "store/store.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds helpers on top of the alert-route fixture: a dotted-path reader for JSON replies, a
// shortcut that opens an incident, a table runner for status-and-text checks, and a counter of
// timeline events. Each TEST_P below runs once per engine through the instantiation at the end of
// this group.
class IncidentRoutesTest : public AlertRoutesTest {
 protected:
  // Walks the document one dot-separated key at a time: "incident.number" finds "incident" and
  // then "number" inside it. The walk stops at the first key that is missing, so every missing
  // step gives the same "<absent>" answer.
  static std::string Text(const base::JsonValue& doc, std::string_view path) {
    const base::JsonValue* v = &doc;
    std::size_t start = 0;
    while (v != nullptr && start <= path.size()) {
      const std::size_t dot = path.find('.', start);
      // The key runs from start to the next dot, or to the end of the path when no dot remains;
      // passing npos as the count takes the rest.
      const std::string_view key = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
      v = v->Find(key);
      // The last segment leaves the loop here, before start would be moved past the end using
      // npos.
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // "<absent>" lets a test tell a missing key from a key whose text is empty, as the severity
    // test does after clearing.
    return v == nullptr ? "<absent>" : std::string(v->Text());
  }
  // Opens an incident; answers its number.
  std::string Open(const std::string& body, const std::string& key = "") {
    // The key is optional; an empty key makes the call as the fixture's default caller, which is
    // the owner in the tests below.
    vn::testing::Reply reply = Call("POST", "/v1/incidents", body, key);
    // EXPECT rather than ASSERT, so a refused opening is reported and the test goes on with
    // whatever number the reply holds.
    EXPECT_EQ(reply.status, 201) << reply.body;
    // The number comes back as text, for example "1" for a team's first incident, so callers can
    // splice it straight into a path.
    return Text(Parse(reply), "incident.number");
  }
  // One request and what its reply must hold: the exact status and a substring of the body. A
  // short text such as "title" matches any message that names the field.
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // Runs every case in order through the same fixture. Cases share state, so an earlier case that
  // wrote something would change what later cases see.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Labels any failure with the request, so a broken case in a long table can be found.
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      vn::testing::Reply reply = Call(c.method, c.target, c.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr(c.text));
    }
  }
  // Counts timeline events of one kind for the incident with that number. Incidents live in the
  // reports table, so the number is matched there and joined to the events by id.
  std::int64_t Events(const std::string& number, const std::string& kind) {
    return StoreScalar("SELECT COUNT(*) FROM incident_events e JOIN reports r ON r.id = e.incident_id WHERE r.number = " +
                       number + " AND e.kind = '" + kind + "'");
  }
};

TEST_P(IncidentRoutesTest, OpensNumberedSanitisedIncidents) {
  // The title mixes tags and a bare ampersand, to check both rules of the sanitiser at once.
  vn::testing::Reply reply = Call("POST", "/v1/incidents", R"({"title":"DB <b>down</b> & slow"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  base::JsonValue doc = Parse(reply);
  // The first incident of a fresh team is numbered 1, and its reference is "INC-" followed by that
  // number.
  EXPECT_EQ(Text(doc, "incident.number"), "1");
  EXPECT_EQ(Text(doc, "incident.reference"), "INC-1");
  EXPECT_EQ(Text(doc, "incident.state"), "open");
  // Tags are dropped but their inner text is kept, and the ampersand is stored as its entity.
  EXPECT_EQ(Text(doc, "incident.title"), "DB down &amp; slow");
  // Opening writes exactly one audit record, whose detail is the reference, and one "opened"
  // timeline event.
  EXPECT_EQ(Audits(tid_, "incident.open"), 1);
  EXPECT_EQ(AuditDetail(tid_, "incident.open"), "INC-1");
  EXPECT_EQ(Events("1", "opened"), 1);
}

TEST_P(IncidentRoutesTest, RefusalsAnswerTheirExactTexts) {
  // Incident 1 is open, so accept and reopen both fail on its state with 409, not on validation.
  Open(R"({"title":"one"})");
  // The limit bounds are probed one step outside each end: 0 and 201 fail where 1 and 200 would
  // pass. A non-positive or non-numeric incident id answers 404, the same as an unknown one, not
  // 400. The duplicate rules run both ways: "duplicate" needs duplicate_of, and duplicate_of is
  // refused with any other reason. It may name neither the incident itself nor a number the team
  // lacks.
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
  // The incident has no public entry, which is what makes the share-link publish fail with 409.
  Open(R"({"title":"one"})");
  // An empty title is refused; occurred_at 1 is a time far in the past; 1441 minutes is one more
  // than the 1440 maximum. A window of 0 is answered as missing, so zero cannot stand for "no
  // grouping". The 7-byte password is one short of the 8-byte minimum.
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
  // The refusal names its rule in the body; here the rule is "duplicate", for a duplicate reason
  // sent without duplicate_of.
  vn::testing::Reply dup = Call("POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate"})");
  EXPECT_THAT(dup.body, HasSubstr(R"("rule":"duplicate")"));
}

// Texts bounded in bytes on both sides answer the byte-length rule, with
// both bounds in its message.
TEST_P(IncidentRoutesTest, ByteBoundedTextsAnswerTheByteLengthRule) {
  // Incident 1 is the target of every PATCH, resolve, entry and publish case below.
  Open(R"({"title":"one"})");
  // Gives incident 1 a public entry before the table runs; the status of this call is not checked.
  Call("POST", "/v1/incidents/1/entries", R"({"content_md":"x","visibility":"public"})");
  // Builds a JSON string literal of n 'x' bytes: text(3) gives the seven characters "xxx" with
  // their quotes.
  auto text = [](std::size_t n) { return "\"" + std::string(n, 'x') + "\""; };
  // body_before holds any field the route requires, such as the incident title or an entry's
  // content_md. The length rule is then the only one that can fail.
  const struct {
    std::string method, target, field;
    std::size_t limit;
    std::string body_before;
  } cases[] = {
      {"POST", "/v1/incidents", "description", 4096, R"("title":"t",)"},
      {"PATCH", "/v1/incidents/1", "description", 4096, ""},
      {"PATCH", "/v1/incidents/1", "cause", 2000, ""},
      {"PATCH", "/v1/incidents/1", "fix", 2000, ""},
      {"POST", "/v1/incidents/1/resolve", "cause", 2000, ""},
      {"POST", "/v1/incidents/1/resolve", "fix", 2000, ""},
      {"POST", "/v1/incidents/1/entries", "title", 256, R"("content_md":"x",)"},
      {"PUT", "/v1/incidents/1/entries/nope", "title", 256, R"("content_md":"x",)"},
      {"PUT", "/v1/incidents/1/publish", "view_password", 72, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.field);
    // One byte over each limit: for an entry title of 256 the value is 257 bytes. The message
    // still gives 0 as the lower bound.
    vn::testing::Reply reply =
        Call(c.method, c.target, "{" + c.body_before + "\"" + c.field + "\":" + text(c.limit + 1) + "}");
    EXPECT_EQ(reply.status, 400);
    // The whole body is compared exactly, trailing newline included, so the field name, rule name
    // and message text are all pinned.
    EXPECT_EQ(reply.body, R"({"error":"validation failed","fields":[{"field":")" + c.field +
                              R"(","rule":"bytelen","message":")" + c.field + " must be between 0 and " +
                              std::to_string(c.limit) + " bytes\"}]}\n");
  }
  // Only the incident opened at the start exists; the oversized POST to /v1/incidents created no
  // row.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM reports"), 1);
}

TEST_P(IncidentRoutesTest, AnEmptySeverityClearsIt) {
  // sev2 is set at opening, so the later clear has a "from" value to record.
  Open(R"({"title":"one","severity":"sev2"})");
  // sev4 lies outside the allowed set, and the message lists that set in order.
  vn::testing::Reply bad = Call("PATCH", "/v1/incidents/1", R"({"severity":"sev4"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"validation failed","fields":[{"field":"severity","rule":"oneof",)"
                      R"("message":"severity must be one of: sev1 sev2 sev3"}]}
)");
  // The title change and the severity clear both apply in the same PATCH.
  vn::testing::Reply cleared = Call("PATCH", "/v1/incidents/1", R"({"title":"renamed","severity":""})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // A cleared severity is left out of the view, not sent as an empty string.
  EXPECT_EQ(Text(Parse(cleared), "incident.severity"), "<absent>");
  EXPECT_EQ(Text(Parse(cleared), "incident.title"), "renamed");
  // The "edited" event records the change as going from "sev2" to the empty string.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_events e JOIN reports r ON r.id = e.incident_id "
                        "WHERE r.number = 1 AND e.kind = 'edited' AND e.data_json LIKE '%\"severity\":{\"from\":\"sev2\",\"to\":\"\"}%'"),
            1);
  // Absent, it is kept.
  Call("PATCH", "/v1/incidents/1", R"({"severity":"sev1"})");
  // This PATCH sends only a title, and the severity set just before stays as it was.
  vn::testing::Reply kept = Call("PATCH", "/v1/incidents/1", R"({"title":"again"})");
  EXPECT_EQ(Text(Parse(kept), "incident.severity"), "sev1");
}

TEST_P(IncidentRoutesTest, HostileBodiesAreRefusedWholeAndWriteNothing) {
  Open(R"({"title":"one"})");
  std::string ids = R"({"alert_ids":[)";
  // 100000 distinct ids, "a0" to "a99999", in a single body.
  for (int i = 0; i < 100000; ++i) ids += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
  ids += "]}";
  vn::testing::Reply many = Call("POST", "/v1/incidents/1/alerts", ids);
  // Only the first 200 bytes of the reply are printed on failure, to keep the log readable.
  EXPECT_EQ(many.status, 400) << many.body.substr(0, 200);
  // 10 << 20 is 10485760 bytes of title, far past any field limit, so the body is refused.
  const std::string huge = R"({"title":")" + std::string(10 << 20, 'x') + "\"}";
  EXPECT_EQ(Call("POST", "/v1/incidents", huge).status, 400);
  std::string bomb = R"({"title":")";
  for (int i = 0; i < 19; ++i) bomb += "&amp;amp;amp;";  // 247 bytes, under the 256 limit
  bomb += "\"}";
  vn::testing::Reply sane = Call("POST", "/v1/incidents", bomb);
  ASSERT_EQ(sane.status, 201) << sane.body;
  // The first 13 bytes come back exactly as sent, so a text that already holds entities is neither
  // decoded nor escaped again.
  EXPECT_EQ(Text(Parse(sane), "incident.title").substr(0, 13), "&amp;amp;amp;");
  // Two incidents exist: the first one opened and the entity-laden one. Neither oversized body
  // stored anything, and the refused id list linked no alert.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM reports"), 2);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_alerts"), 0);
}

TEST_P(IncidentRoutesTest, ListPagesFromOneRowMore) {
  // Three incidents, numbered 1 to 3.
  for (int i = 0; i < 3; ++i) Open(R"({"title":"t"})");
  base::JsonValue page = Parse(Call("GET", "/v1/incidents?limit=2"));
  // A full page of 2 carries next = 2, and asking before 2 returns the one incident left. The
  // first page therefore held the numbers above 2.
  EXPECT_EQ(Text(page, "next"), "2");
  ASSERT_EQ(page.Find("incidents")->size(), 2u);
  base::JsonValue rest = Parse(Call("GET", "/v1/incidents?limit=2&before=2"));
  // The last page has no "next" key at all, rather than a null one.
  EXPECT_EQ(rest.Find("next"), nullptr);
  EXPECT_EQ(rest.Find("incidents")->size(), 1u);
  // When the limit equals the number of incidents, no next is given. A next appears only when a
  // further row exists beyond the limit.
  EXPECT_EQ(Parse(Call("GET", "/v1/incidents?limit=3")).Find("next"), nullptr);
}

TEST_P(IncidentRoutesTest, AlertsHeldElsewhereAreMovedOnlyWhenAsked) {
  // InsertAlert comes from the fixture and adds an alert directly to the store.
  InsertAlert({.id = "a1"});
  Open(R"({"title":"first","project":"web","alert_id":"a1"})");
  // The second incident is still created and numbered 2. The 409 only reports that the alert
  // stayed on INC-1, and the body gives both numbers.
  vn::testing::Reply second = Call("POST", "/v1/incidents", R"({"title":"second","alert_id":"a1"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"error":"incident opened, but the alert is on INC-1","number":2,"alert_id":"a1","incident":1})" "\n");
  // The half-refused opening writes no "opened" event for INC-2, and the audit count stays at the
  // one from INC-1.
  EXPECT_EQ(Events("2", "opened"), 0);
  EXPECT_EQ(Audits(tid_, "incident.open"), 1);

  // Attaching an alert held by another incident needs an explicit "move"; without it the reply
  // names the incident that holds the alert.
  vn::testing::Reply attach = Call("POST", "/v1/incidents/2/alerts", R"({"alert_ids":["a1"]})");
  EXPECT_EQ(attach.status, 409);
  EXPECT_THAT(attach.body, HasSubstr("alert a1 is on INC-1; send move to take it"));
  vn::testing::Reply moved = Call("POST", "/v1/incidents/2/alerts", R"({"alert_ids":["a1"],"move":true})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  // A move leaves a trace on both sides: INC-1 shows moved_to and INC-2 shows moved_from.
  EXPECT_THAT(Call("GET", "/v1/incidents/1").body, HasSubstr(R"("moved_to":"INC-2")"));
  EXPECT_THAT(Call("GET", "/v1/incidents/2").body, HasSubstr(R"("moved_from":"INC-1")"));
  // The pull view now reports the alert under its new incident.
  EXPECT_THAT(Call("GET", "/v1/pull").body, HasSubstr(R"("incident":{"number":2,"reference":"INC-2")"));
}

TEST_P(IncidentRoutesTest, RefusedDuplicateMovesNothing) {
  InsertAlert({.id = "a1"});
  Open(R"({"title":"first","alert_id":"a1"})");
  Open(R"({"title":"target"})");
  // An empty body resolves the incident with no reason.
  ASSERT_EQ(Call("POST", "/v1/incidents/1/resolve", "{}").status, 200);
  // Incident 1 is already resolved, so marking it as a duplicate fails on state. This happens even
  // though incident 2 is a valid target.
  vn::testing::Reply again = Call("POST", "/v1/incidents/1/resolve", R"({"reason":"duplicate","duplicate_of":2})");
  EXPECT_EQ(again.status, 409);
  // The refusal leaves no event on the target, and the alert link on incident 1 (related = 1)
  // stays in place.
  EXPECT_EQ(Events("2", "duplicate_received"), 0);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM incident_alerts l JOIN reports r ON r.id = l.incident_id "
                        "WHERE r.number = 1 AND l.related = 1"),
            1)
      << "the alert stays where it was";
}

TEST_P(IncidentRoutesTest, SettingsReadAndStore) {
  // Before any write the settings answer the default window of 30 minutes.
  EXPECT_EQ(Call("GET", "/v1/incident-settings").body, "{\"group_window_minutes\":30}\n");
  vn::testing::Reply set = Call("PUT", "/v1/incident-settings", R"({"group_window_minutes":45})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\"group_window_minutes\":45}\n");
  // The audit detail names the field that was changed.
  EXPECT_EQ(AuditDetail(tid_, "incident.settings.update"), "group_window_minutes");
}

TEST_P(IncidentRoutesTest, ResolvingAnAlertWithACauseResolvesItsOwnIncident) {
  // first_seen is a Unix time in seconds; it appears in the incident title as an ISO-8601 UTC
  // time.
  InsertAlert({.id = "a1", .first_seen = 1'772'357'400});
  // Resolving the alert with a cause opens an incident for it and resolves that incident in the
  // same call.
  vn::testing::Reply reply = Call("POST", "/v1/alerts/a1/resolve", R"({"cause":"disk full","fix":"grew volume"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  base::JsonValue doc = Parse(reply);
  EXPECT_EQ(Text(doc, "incident.state"), "resolved");
  EXPECT_EQ(Text(doc, "incident.title"), "errors alert (opened 2026-03-01T09:30:00Z)");
  // The cause and fix sent with the alert are stored on the incident itself, as a fresh read
  // shows.
  base::JsonValue inc = Parse(Call("GET", "/v1/incidents/" + Text(doc, "incident.number")));
  EXPECT_EQ(Text(inc, "incident.cause"), "disk full");
  EXPECT_EQ(Text(inc, "incident.fix"), "grew volume");
}

TEST_P(IncidentRoutesTest, ProjectLimitedReaderSeesOnlyItsProjects) {
  InsertAlert({.id = "w1", .project = "web"});
  InsertAlert({.id = "p1", .project = "api"});
  // INC-1: an api incident holding a web and an api alert.
  Open(R"({"title":"api","project":"api","alert_id":"p1"})");
  // INC-1 belongs to project api but now also holds the web alert w1.
  ASSERT_EQ(Call("POST", "/v1/incidents/1/alerts", R"({"alert_ids":["w1"]})").status, 200);
  // INC-2: team-wide, no alerts. INC-3: api only.
  Open(R"({"title":"team"})");
  Open(R"({"title":"api only","project":"api"})");
  // A member key granted project web, with "responder" as the last argument. As the viewer key
  // below shows, that argument is the role on the granted projects.
  const std::string key = MemberKey("resp", "viewer", {"web"}, "responder");

  vn::testing::Reply got = Call("GET", "/v1/incidents/1", "", key);
  ASSERT_EQ(got.status, 200) << got.body;
  base::JsonValue doc = Parse(got);
  // The reader does not see project api, so the incident's project reads as empty text and its own
  // alert_id is left out. Only w1 is listed, and the projects list has a single entry.
  EXPECT_EQ(Text(doc, "incident.project"), "");
  EXPECT_EQ(doc.Find("incident")->Find("alert_id"), nullptr);
  ASSERT_EQ(doc.Find("alerts")->size(), 1u);
  EXPECT_EQ(Text(doc.Find("alerts")->Items()[0], "alert_id"), "w1");
  EXPECT_EQ(doc.Find("incident")->Find("projects")->size(), 1u);
  // The check is over the whole body, so the api alert's id must be missing from the timeline too.
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("\"p1\""))) << "nor any timeline item about the api alert";
  EXPECT_THAT(got.body, HasSubstr(R"("alert_id":"w1")"));

  // The cause of the api alert is an entry of INC-1 that the reader does
  // not see; the timeline keeps no trace of it either.
  ASSERT_EQ(Call("POST", "/v1/alerts/p1/resolve", R"({"cause":"disk"})").status, 200);
  // The cause entry created by resolving p1 is hidden from this reader, while the owner sees it.
  base::JsonValue after = Parse(Call("GET", "/v1/incidents/1", "", key));
  EXPECT_EQ(after.Find("entries")->size(), 0u);
  EXPECT_EQ(Parse(Call("GET", "/v1/incidents/1")).Find("entries")->size(), 1u) << "the owner sees it";

  // An incident is reachable to this reader only through a web project or a web alert. INC-2 has
  // neither and INC-3 is api only.
  EXPECT_EQ(Call("GET", "/v1/incidents/2", "", key).status, 404) << "team-wide without alerts is out of reach";
  EXPECT_EQ(Call("GET", "/v1/incidents/3", "", key).status, 404);
  // The list applies the same filter as single reads, leaving INC-1 only.
  base::JsonValue list = Parse(Call("GET", "/v1/incidents", "", key));
  ASSERT_EQ(list.Find("incidents")->size(), 1u);
  EXPECT_EQ(Text(list.Find("incidents")->Items()[0], "number"), "1");

  // Opening needs a granted project; a viewer grant is refused.
  EXPECT_EQ(Call("POST", "/v1/incidents", R"({"title":"x"})", key).status, 404);
  // Same web grant, but with the viewer role on it; with a project named, opening fails on role
  // with 403.
  const std::string viewer = MemberKey("view", "viewer", {"web"}, "viewer");
  vn::testing::Reply refused = Call("POST", "/v1/incidents", R"({"title":"x","project":"web"})", viewer);
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("responder role or above required"));

  // A responder writes internal entries only; a stage is kept on the entry.
  EXPECT_EQ(Call("POST", "/v1/incidents/1/entries", R"({"content_md":"x","stage":"identified"})", key).status, 201);
  // The stage sent with the entry is stored on that entry's row.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM report_entries WHERE stage = 'identified'"), 1);
  // Public entries need the member role on the project, so the responder key is refused here.
  vn::testing::Reply pub = Call("POST", "/v1/incidents/1/entries", R"({"content_md":"x","visibility":"public"})", key);
  EXPECT_EQ(pub.status, 403);
  EXPECT_THAT(pub.body, HasSubstr("a public incident update needs member role or above"));
}

// Runs every IncidentRoutesTest case once for each store engine.
VN_INSTANTIATE_ENGINES(IncidentRoutesTest);

// Incidents and reports on a public status page "acme" with three
// components: one bound to project "web", one to "api", one unbound.
class IncidentStatusTest : public IncidentRoutesTest {
 protected:
  // Adds a status page and its components on top of the base set-up; every test in this group
  // starts from that state.
  void SetUp() override {
    IncidentRoutesTest::SetUp();
    // When the base set-up has marked the test skipped, nothing below runs.
    if (IsSkipped()) return;
    // The enterprise plan holds status pages and a test's requests.
    control_->SetTenantPlan(tid_, "enterprise");
    // Refreshes the manager's quota for the tenant right after the plan change.
    manager_->RefreshQuota(tid_);
    {
      // The braces end the lease before the HTTP calls below.
      control::Lease lease = manager_->Acquire(tid_);
      config::Rule rule;
      rule.name = "errors";
      // The same rule, "errors" with min_level 400, is created in both projects so the component
      // bindings can name it.
      rule.match.min_level = 400;
      lease.Store().CreateRule("web", rule, Now());
      lease.Store().CreateRule("api", rule, Now());
    }
    vn::testing::Reply page = Call("POST", "/v1/status-pages", R"({"slug":"acme","title":"Acme"})");
    ASSERT_EQ(page.status, 201) << page.body;
    // The component route is built from the new page's id.
    const std::string components = "/v1/status-pages/" + std::string(Parse(page).Find("id")->Text()) + "/components";
    auto component = [&](const std::string& body) {
      vn::testing::Reply c = Call("POST", components, body);
      EXPECT_EQ(c.status, 201) << c.body;
      return std::string(Parse(c).Find("id")->Text());
    };
    // Web is bound to project web, API to project api, and Docs has no binding, so the project
    // checks can be tested in each case.
    web_ = component(R"({"name":"Web","bindings":[{"project":"web","rule":"errors","impact":"major"}]})");
    api_ = component(R"({"name":"API","bindings":[{"project":"api","rule":"errors","impact":"major"}]})");
    unbound_ = component(R"({"name":"Docs"})");
  }
  // The incidents the page's feed lists, by title.
  std::vector<std::string> OnPage() {
    // Reads the page's public JSON feed with no key, the way an outside reader would; titles come
    // back in feed order.
    vn::testing::Reply feed = Call("GET", "/status/acme/embed.json");
    EXPECT_EQ(feed.status, 200) << feed.body;
    std::vector<std::string> titles;
    const base::JsonValue doc = Parse(feed);
    for (const base::JsonValue& i : doc.Find("incidents")->Items()) titles.emplace_back(i.Find("title")->Text());
    return titles;
  }
  static std::string Components(const base::JsonValue& incident) {
    // Encodes the components array back to JSON, so tests compare it as an exact string, order and
    // impacts included.
    return base::EncodeJSON(*incident.Find("components"));
  }
  // The view's "status_page"; false when absent.
  static bool Published(const base::JsonValue& incident) {
    // A missing key or a non-boolean value both read as false.
    const base::JsonValue* v = incident.Find("status_page");
    return v != nullptr && v->kind() == base::JsonValue::Kind::kBool && v->BoolValue();
  }
  std::int64_t Phases(const std::string& where = "") {
    // Counts status phases that come from reports or incidents; where is appended as is, so it
    // must begin with " AND".
    return StoreScalar("SELECT COUNT(*) FROM status_phases WHERE origin = 'report'" + where);
  }
  std::string web_, api_, unbound_;
};

TEST_P(IncidentStatusTest, PublishChecksEachComponentInOrder) {
  Open(R"({"title":"web down","project":"web"})");
  // A public entry first, so the publish requests reach component validation instead of the 409.
  ASSERT_EQ(Call("POST", "/v1/incidents/1/entries", R"({"content_md":"looking","visibility":"public"})").status, 201);
  // A member whose grant covers only project web.
  const std::string limited = MemberKey("lim", "viewer", {"web"}, "member");
  auto item = [](const std::string& id) { return R"({"component_id":")" + id + R"(","impact":"major"})"; };
  struct Case {
    std::string components, key;
    int status;
    std::string field, rule, message;
  } cases[] = {
      {"[" + item(web_) + "," + item("nope") + "]", "", 400, "components[1].component_id", "exists",
       "unknown status component"},
      {"[" + item(web_) + "," + item(web_) + "]", "", 400, "components[1].component_id", "unique",
       "a component is named once"},
      {"[" + item(unbound_) + "]", limited, 400, "components[0].component_id", "project",
       "component " + unbound_ + " is not bound to this incident's project"},
      {"[" + item(web_) + "," + item(api_) + "]", limited, 400, "components[1].component_id", "project",
       "component " + api_ + " is not bound to this incident's project"},
      {R"([{"component_id":")" + web_ + R"(","impact":"down"}])", "", 400, "impact", "oneof",
       "impact must be one of: degraded partial major"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.components);
    vn::testing::Reply r = Call("PUT", "/v1/incidents/1/publish", R"({"components":)" + c.components + "}", c.key);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, R"({"error":"validation failed","fields":[{"field":")" + c.field + R"(","rule":")" + c.rule +
                          R"(","message":")" + c.message + "\"}]}\n");
  }
  // None of the refused requests stored a component link.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM report_components"), 0) << "a refusal stores nothing";

  // Unrestricted, the owner names any component; the limited member one of
  // its project.
  vn::testing::Reply owner = Call("PUT", "/v1/incidents/1/publish", "{\"components\":[" + item(unbound_) + "]}");
  // The owner is not limited to a project and may attach the unbound component.
  ASSERT_EQ(owner.status, 200) << owner.body;
  vn::testing::Reply own = Call("PUT", "/v1/incidents/1/publish", "{\"components\":[" + item(web_) + "]}", limited);
  ASSERT_EQ(own.status, 200) << own.body;
  // The second publish replaces the list: only web is left, and the unbound component named before
  // is gone.
  EXPECT_EQ(Components(*Parse(own).Find("incident")), "[" + item(web_) + "]");
}

TEST_P(IncidentStatusTest, PublishingNeedsAPublicEntryAndAnAcceptedIncident) {
  Open(R"({"title":"web down","project":"web"})");
  // An internal entry does not count as a public one.
  ASSERT_EQ(Call("POST", "/v1/incidents/1/entries", R"({"content_md":"internal note"})").status, 201);
  const std::string body = R"({"status_page":true,"components":[{"component_id":")" + web_ + R"(","impact":"major"}]})";
  Check({{"PUT", "/v1/incidents/1/publish", body, 409,
          "write a public update first: only public entries leave the team"}});
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM report_components"), 0);
  // The refused publish also left the status_page flag at 0.
  EXPECT_EQ(StoreScalar("SELECT status_page FROM reports"), 0);
  // The state is set straight in the store, since these routes have no request that moves an
  // incident back to triage.
  StoreExec("UPDATE reports SET state = 'triage'");
  ASSERT_EQ(Call("POST", "/v1/incidents/1/entries", R"({"content_md":"seen","visibility":"public"})").status, 201);
  // In triage, publishing is refused, yet sending status_page false still succeeds with 200.
  Check({{"PUT", "/v1/incidents/1/publish", body, 409,
          "accept the incident first: a suggested incident is not published"},
         {"PUT", "/v1/incidents/1/publish", R"({"status_page":false})", 200, R"("status_page":false)"}});
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM report_components"), 0);
  // Accepting moves the incident out of triage, and the same publish body now succeeds.
  ASSERT_EQ(Call("POST", "/v1/incidents/1/accept", "").status, 200);
  vn::testing::Reply pub = Call("PUT", "/v1/incidents/1/publish", body);
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_TRUE(Published(*Parse(pub).Find("incident")));
  EXPECT_EQ(StoreScalar("SELECT status_page FROM reports"), 1);
  // The feed lists the incident by its title once it is published.
  EXPECT_EQ(OnPage(), std::vector<std::string>{"web down"});
}

// Every text a member writes that reaches a public page, feed or badge,
// through every public output: markup shows as text, and a stored text is
// escaped once for each reader.
TEST_P(IncidentStatusTest, HostileTextsReachPublicOutputsAsTextEscapedOnce) {
  // Each text combines tags, quotes and ampersands, so the outputs must strip the markup and
  // escape the characters.
  const std::string hostile[] = {
      R"(<img src="https://evil.example/p.gif"><style>body{display:none}</style>Update)",
      R"("><script>alert(1)</script><a href="https://evil.example/">x</a>)",
      R"(Disk & network "slow" <b>now</b>)",
  };
  // The fixture holds a single status page, so this query returns its id.
  const std::string page_id = StoreText("SELECT id FROM status_pages");
  int round = 0;
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    // Each round opens exactly one incident, so the round number is also that incident's number.
    const std::string n = std::to_string(++round);
    // Encodes the hostile text as a JSON string literal, so it can be spliced into the request
    // bodies below.
    const std::string json = base::EncodeJSON(base::JsonValue::String(text));
    ASSERT_EQ(Call("POST", "/v1/incidents", R"({"project":"web","title":)" + json + "}").status, 201);
    vn::testing::Reply entry = Call("POST", "/v1/incidents/" + n + "/entries",
                                    R"({"visibility":"public","title":)" + json + R"(,"content_md":)" + json + "}");
    ASSERT_EQ(entry.status, 201) << entry.body;
    vn::testing::Reply pub = Call("PUT", "/v1/incidents/" + n + "/publish",
                                  R"({"status_page":true,"share_link":true,"components":[{"component_id":")" + web_ +
                                      R"(","impact":"major"}]})");
    ASSERT_EQ(pub.status, 200) << pub.body;
    // share_link gives the incident a public_uuid, which the public incident and report pages use
    // as their path.
    const std::string uuid = Text(Parse(pub), "incident.public_uuid");
    // The page title, the description and the web component's name, description and group all
    // carry the hostile text in the same round.
    ASSERT_EQ(Call("PUT", "/v1/status-pages/" + page_id,
                   R"({"slug":"acme","title":)" + json + R"(,"description":)" + json + "}")
                  .status,
              200);
    ASSERT_EQ(Call("PUT", "/v1/status-pages/" + page_id + "/components/" + web_,
                   R"({"name":)" + json + R"(,"description":)" + json + R"(,"group":)" + json +
                       R"(,"bindings":[{"project":"web","rule":"errors","impact":"major"}]})")
                  .status,
              200);
    // Every public output: the page, its history, the incident page, the badge, the feed and the
    // shared report.
    const std::string outputs[] = {"/status/acme", "/status/acme/history", "/status/acme/incidents/" + uuid,
                                   "/status/acme/badge.svg", "/status/acme/embed.json", "/public/reports/" + uuid};
    for (const std::string& target : outputs) {
      SCOPED_TRACE(target);
      vn::testing::Reply r = Call("GET", target);
      ASSERT_EQ(r.status, 200) << r.body;
      // No output may hold live markup or an entity escaped twice, such as "&amp;amp;" or
      // "&amp;lt;".
      for (const char* raw : {"<img src=\"https://evil", "<style>body{display:none}", "<script>alert",
                              "<a href=\"https://evil", "<b>now", "&amp;amp;", "&amp;#", "&amp;lt;", "&amp;quot;"}) {
        EXPECT_THAT(r.body, Not(HasSubstr(raw)));
      }
    }
    std::vector<std::string> feed_titles;
    const base::JsonValue feed = Parse(Call("GET", "/status/acme/embed.json"));
    for (const base::JsonValue& i : feed.Find("incidents")->Items()) {
      feed_titles.emplace_back(i.Find("title")->Text());
    }
    // What a reader of the feed sees is the text as the page shows it:
    // markup gone, characters as they were.
    const std::string plain = round == 3 ? R"(Disk & network "slow" now)"
                              : round == 2 ? R"(">x)"
                                           : "Update";
    EXPECT_THAT(feed_titles, ::testing::Contains(plain));
    // In HTML the round-3 text is escaped exactly once: the ampersand as &amp; and the quote as
    // &#34;.
    if (round == 3) {
      EXPECT_THAT(Call("GET", "/status/acme/incidents/" + uuid).body, HasSubstr("Disk &amp; network &#34;slow&#34; now"));
      EXPECT_THAT(Call("GET", "/public/reports/" + uuid).body, HasSubstr("<h2>Disk &amp; network &#34;slow&#34; now</h2>"));
    }
  }
}

// Titles and names shown on public pages refuse what could hide or reorder
// the text around it ("T6 <U+202E>gnp.exe" shows as "T6 exe.png"), as team
// and display names do: the field is named and nothing is stored.
TEST_P(IncidentStatusTest, TitlesAndNamesRefuseControlAndInvisibleCharacters) {
  const std::string page_id = StoreText("SELECT id FROM status_pages");
  // Opens a project-web incident whose number serves as the target of the PATCH and entry cases
  // below.
  const std::string number = Open(R"({"project":"web","title":"Steady"})");
  // A report made through the project route is a second row in reports, next to the incident.
  vn::testing::Reply report = Call("POST", "/v1/projects/web/reports", R"({"title":"Report"})");
  ASSERT_EQ(report.status, 201) << report.body;
  const std::string report_id(Parse(report).Find("id")->Text());
  const std::string components = "/v1/status-pages/" + page_id + "/components";
  // Describes one field that accepts text: the route, and the JSON placed before and after the
  // test text.
  struct Field {
    std::string method, target, before, after, field;
  };
  // Each body is before + JSON string + after.
  const Field fields[] = {
      {"POST", "/v1/incidents", R"({"project":"web","title":)", "}", "title"},
      {"PATCH", "/v1/incidents/" + number, R"({"title":)", "}", "title"},
      {"POST", "/v1/incidents/" + number + "/entries", R"({"content_md":"x","title":)", "}", "title"},
      {"POST", "/v1/projects/web/reports", R"({"title":)", "}", "title"},
      {"PUT", "/v1/projects/web/reports/" + report_id, R"({"title":)", "}", "title"},
      {"POST", "/v1/projects/web/reports/" + report_id + "/entries", R"({"content_md":"x","title":)", "}", "title"},
      {"PUT", "/v1/status-pages/" + page_id, R"({"slug":"acme","title":)", "}", "title"},
      {"POST", components, R"({"name":)", "}", "name"},
      {"PUT", components + "/" + web_, R"({"bindings":[{"project":"web","rule":"errors","impact":"major"}],"name":)",
       "}", "name"},
  };
  // Two C0 controls, the bidirectional embedding, override and isolate marks, and the zero-width
  // and byte-order characters, each with a name for the trace.
  const std::pair<const char*, std::string> characters[] = {
      {"BEL", "\x07"},          {"ESC", "\x1b"},          {"LRE", "\u202A"},        {"RLE", "\u202B"},
      {"PDF", "\u202C"},        {"LRO", "\u202D"},        {"RLO", "\u202E"},        {"LRI", "\u2066"},
      {"RLI", "\u2067"},        {"FSI", "\u2068"},        {"PDI", "\u2069"},        {"ZWSP", "\u200B"},
      {"ZWNJ", "\u200C"},       {"ZWJ", "\u200D"},        {"WJ", "\u2060"},         {"BOM", "\uFEFF"},
  };
  for (const Field& f : fields) {
    for (const auto& [name, ch] : characters) {
      SCOPED_TRACE(f.method + " " + f.target + " with " + name);
      // Each body carries the text "T6 ", then one character, then "gnp.exe", encoded as a JSON
      // string.
      const std::string text = base::EncodeJSON(base::JsonValue::String("T6 " + ch + "gnp.exe"));
      vn::testing::Reply reply = Call(f.method, f.target, f.before + text + f.after);
      // Every route refuses with the same visible_text rule, and names the field in the rule and
      // the message.
      EXPECT_EQ(reply.status, 400) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr(R"("field":")" + f.field + R"(","rule":"visible_text","message":")" + f.field +
                                        R"( must not contain control or invisible formatting characters"})"));
    }
  }
  // The 144 refused requests changed nothing: two reports, no entries, three components, and the
  // original page title, component name and report title.
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM reports"), 2);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM report_entries"), 0);
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM status_components"), 3);
  EXPECT_EQ(StoreText("SELECT title FROM status_pages"), "Acme");
  EXPECT_EQ(StoreText("SELECT name FROM status_components WHERE id = '" + web_ + "'"), "Web");
  EXPECT_EQ(StoreText("SELECT title FROM reports WHERE id = '" + report_id + "'"), "Report");

  // Letters of any script and visible symbols stay welcome in every field.
  const std::string visible = base::EncodeJSON(base::JsonValue::String("Café ✓ Ünïcode — نص"));
  // Text that is all visible characters passes on every route; the check is below 300 because some
  // routes answer 201 and others 200.
  for (const Field& f : fields) {
    SCOPED_TRACE(f.method + " " + f.target);
    vn::testing::Reply reply = Call(f.method, f.target, f.before + visible + f.after);
    EXPECT_LT(reply.status, 300) << reply.body;
  }
}

TEST_P(IncidentStatusTest, APublishedIncidentShowsOnThePageUntilWithdrawn) {
  Open(R"({"title":"web down","project":"web"})");
  // The public entry carries a stage, which becomes the incident's stage once published.
  ASSERT_EQ(Call("POST", "/v1/incidents/1/entries",
                 R"({"content_md":"looking","visibility":"public","stage":"identified"})")
                .status,
            201);
  EXPECT_TRUE(OnPage().empty()) << "the feed is cached empty before the incident is published";

  // Components come back ordered by id, whatever the order asked.
  const std::string first = std::min(web_, unbound_), second = std::max(web_, unbound_);
  // The components are sent in descending id order with different impacts, to show that order and
  // impact stay paired after sorting.
  vn::testing::Reply pub =
      Call("PUT", "/v1/incidents/1/publish",
           R"({"status_page":true,"components":[{"component_id":")" + second + R"(","impact":"partial"},)" +
               R"({"component_id":")" + first + R"(","impact":"major"}]})");
  ASSERT_EQ(pub.status, 200) << pub.body;
  const std::string components = R"([{"component_id":")" + first + R"(","impact":"major"},)" +
                                 R"({"component_id":")" + second + R"(","impact":"partial"}])";
  // The publish reply and a fresh read give the same view.
  for (const base::JsonValue& incident :
       {*Parse(pub).Find("incident"), *Parse(Call("GET", "/v1/incidents/1")).Find("incident")}) {
    EXPECT_TRUE(Published(incident));
    EXPECT_EQ(Components(incident), components);
    EXPECT_EQ(Text(incident, "stage"), "identified");
  }
  // The timeline event records how many components were attached and that the incident is
  // published.
  EXPECT_THAT(Call("GET", "/v1/incidents/1").body, HasSubstr(R"("data":{"components":2,"status_page":true})"));
  EXPECT_EQ(OnPage(), std::vector<std::string>{"web down"});
  // Each attached component has one open phase, so two components give two open phases.
  EXPECT_EQ(Phases(" AND ended_at IS NULL"), 2);
  EXPECT_THAT(Call("GET", "/status/acme").body, HasSubstr("web down"));
  base::JsonValue list = Parse(Call("GET", "/v1/incidents"));
  ASSERT_EQ(list.Find("incidents")->size(), 1u);
  // List items leave out the status-page keys that the full view carries.
  EXPECT_EQ(list.Find("incidents")->Items()[0].Find("status_page"), nullptr) << "the list has no status-page keys";

  // Behind a password the incident leaves every page; without it, it is back.
  ASSERT_EQ(Call("PUT", "/v1/incidents/1/publish", R"({"view_password":"12345678"})").status, 200);
  // A password removes the phase rows entirely, not just ends them, and an empty password lifts it
  // again.
  EXPECT_TRUE(OnPage().empty());
  EXPECT_EQ(Phases(), 0);
  ASSERT_EQ(Call("PUT", "/v1/incidents/1/publish", R"({"view_password":""})").status, 200);
  EXPECT_EQ(OnPage(), std::vector<std::string>{"web down"});

  // A resolution ends the phases and takes the incident off the feed of
  // open incidents; reopening brings both back.
  ASSERT_EQ(Call("POST", "/v1/incidents/1/resolve", "{}").status, 200);
  // Resolving ends both phases but keeps their rows; reopening leaves two phases open again.
  EXPECT_TRUE(OnPage().empty());
  EXPECT_EQ(Phases(" AND ended_at IS NOT NULL"), 2);
  ASSERT_EQ(Call("POST", "/v1/incidents/1/reopen", "").status, 200);
  EXPECT_EQ(OnPage(), std::vector<std::string>{"web down"});
  EXPECT_EQ(Phases(" AND ended_at IS NULL"), 2);

  // Deleting the only public entry withdraws it; so does unpublishing.
  const std::string eid = StoreText("SELECT id FROM report_entries");
  // With no public entry left, the incident is withdrawn and its phases are removed. A new public
  // entry brings it back, since the status_page flag was never cleared.
  ASSERT_EQ(Call("DELETE", "/v1/incidents/1/entries/" + eid, "").status, 204);
  EXPECT_TRUE(OnPage().empty());
  EXPECT_EQ(Phases(), 0);
  ASSERT_EQ(Call("POST", "/v1/incidents/1/entries", R"({"content_md":"again","visibility":"public"})").status, 201);
  EXPECT_EQ(OnPage(), std::vector<std::string>{"web down"});
  vn::testing::Reply off = Call("PUT", "/v1/incidents/1/publish", R"({"status_page":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  // Unpublishing clears the flag and the phases, but the component list stays attached.
  EXPECT_FALSE(Published(*Parse(off).Find("incident")));
  EXPECT_TRUE(OnPage().empty());
  EXPECT_EQ(Phases(), 0);
  EXPECT_EQ(Components(*Parse(off).Find("incident")), components) << "the components stay for a later publication";
}

TEST_P(IncidentStatusTest, ReportsCarryTheirPublication) {
  const std::string reports = "/v1/projects/web/reports";
  const std::string item = R"({"component_id":")" + web_ + R"(","impact":"degraded"})";
  // A report under project web may not name the api component, and it cannot be published without
  // a public entry.
  Check({{"POST", reports, R"({"title":"x","components":[{"component_id":")" + api_ + R"(","impact":"major"}]})",
          400, "component " + api_ + " is not bound to this incident's project"},
         {"POST", reports, R"({"title":"x","status_page":true})", 409,
          "write a public update first: only public entries leave the team"}});
  // Created with a component but not published, so the report does not appear on the page yet.
  vn::testing::Reply created = Call("POST", reports, R"({"title":"slow pages","components":[)" + item + "]}");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rid(Parse(created).Find("id")->Text());
  const std::string at = reports + "/" + rid;

  base::JsonValue got = Parse(Call("GET", at));
  EXPECT_FALSE(Published(*got.Find("report")));
  EXPECT_EQ(Components(*got.Find("report")), "[" + item + "]");
  // No entry has a stage yet, so the report view leaves stage out.
  EXPECT_EQ(got.Find("report")->Find("stage"), nullptr);
  base::JsonValue listed = Parse(Call("GET", reports));
  ASSERT_EQ(listed.Find("reports")->size(), 1u);
  EXPECT_EQ(Components(listed.Find("reports")->Items()[0]), "[" + item + "]");
  EXPECT_FALSE(Published(listed.Find("reports")->Items()[0]));

  // On update the same rules apply, including the one that forbids naming a component twice.
  Check({{"PUT", at, R"({"title":"slow pages","status_page":true})", 409,
          "write a public update first: only public entries leave the team"},
         {"PUT", at, R"({"title":"slow pages","components":[)" + item + "," + item + "]}", 400,
          "a component is named once"}});
  EXPECT_TRUE(OnPage().empty());
  // The entry sends no visibility, yet it is enough for the publish below to pass the public-entry
  // check.
  vn::testing::Reply entry = Call("POST", at + "/entries", R"({"content_md":"on it","stage":"monitoring"})");
  ASSERT_EQ(entry.status, 201) << entry.body;
  ASSERT_EQ(Call("PUT", at, R"({"title":"slow pages","status_page":true})").status, 200);
  EXPECT_EQ(OnPage(), std::vector<std::string>{"slow pages"});
  got = Parse(Call("GET", at));
  EXPECT_TRUE(Published(*got.Find("report")));
  EXPECT_EQ(Text(*got.Find("report"), "stage"), "monitoring");
  // The phase takes its state from the component's impact, here "degraded".
  EXPECT_EQ(Phases(" AND state = 'degraded'"), 1);

  // An empty component list clears them and their phases.
  ASSERT_EQ(Call("PUT", at, R"({"title":"slow pages","components":[]})").status, 200);
  // An empty list removes the components and their phases and takes the report off the page.
  // Sending the component again restores it.
  EXPECT_EQ(Components(*Parse(Call("GET", at)).Find("report")), "[]");
  EXPECT_EQ(Phases(), 0);
  EXPECT_TRUE(OnPage().empty());
  ASSERT_EQ(Call("PUT", at, R"({"title":"slow pages","components":[)" + item + "]}").status, 200);
  EXPECT_EQ(OnPage(), std::vector<std::string>{"slow pages"});

  // An entry update moves the report's stage; a password withdraws the
  // report; deleting it leaves nothing behind.
  const std::string eid(Parse(entry).Find("id")->Text());
  // Editing the entry's stage moves the report's stage with it.
  ASSERT_EQ(Call("PUT", at + "/entries/" + eid, R"({"content_md":"on it","stage":"identified"})").status, 200);
  EXPECT_EQ(Text(*Parse(Call("GET", at)).Find("report"), "stage"), "identified");
  // A password takes the report off the page, and an empty password brings it back.
  ASSERT_EQ(Call("PUT", at, R"({"title":"slow pages","view_password":"12345678"})").status, 200);
  EXPECT_TRUE(OnPage().empty());
  ASSERT_EQ(Call("PUT", at, R"({"title":"slow pages","view_password":""})").status, 200);
  EXPECT_EQ(OnPage(), std::vector<std::string>{"slow pages"});
  // Deleting the report answers 200, where deleting an entry answered 204, and removes its
  // component links and phases.
  ASSERT_EQ(Call("DELETE", at).status, 200);
  EXPECT_TRUE(OnPage().empty());
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM report_components"), 0);
  EXPECT_EQ(Phases(), 0);
}

// Runs every IncidentStatusTest case once for each store engine.
VN_INSTANTIATE_ENGINES(IncidentStatusTest);

}  // namespace
}  // namespace vn::server
