/*
 * Tests the incident store against a real database: numbering, text sanitising, automatic grouping
 * of newly opened alerts, manual attach with its move and cap rules, resolving, timelines,
 * mentions, webhook deliveries, settings, listing, and the "all alerts resolved" tick. The
 * fixture's helpers build state directly: Open goes through CreateIncident, while Alert and Link
 * insert rows behind the store's back so that each test can place exact timestamps. Grouping is
 * driven through a test peer inside a transaction, the same way an alert-opening path runs it.
 * Race tests use a second store or a second thread on the same data.
 */
#include "store/incidents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "store/maintenance_test_fixture.h"
#include "store/endpoints.h"
#include "store/quota_error.h"
#include "testing/alert_rows.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

// Every timestamp below is an offset from this fixture time, so window and ordering cases read as
// "seconds ago".
constexpr std::int64_t kNow = kMaintNow;
// One sentinel object, so EXPECT_THROW_IS can check that the exact error thrown by the hook comes
// back out of Resolve.
const base::Error errLater = base::Error::Sentinel("later step failed");

class IncidentStoreTest : public MaintenanceStoreTest {
 protected:
  // Each call gets a fresh public UUID, so repeated Opens never collide; the store hands out the
  // next incident number.
  CreatedIncident Open(const std::string& project = "web", const std::string& title = "t",
                       std::int64_t now = kNow) {
    NewIncident in;
    in.Project = project;
    in.Title = title;
    in.PublicUUID = NewPublicUUID();
    in.CreatedBy = "acct";
    return store_->CreateIncident(in, now);
  }
  // first_seen and last_seen are set equal, so the alert looks freshly opened at first_seen.
  void Alert(const std::string& id, std::int64_t first_seen, const std::string& rule = "errors",
             const std::string& project = "web") {
    vn::testing::InsertAlert(store_->DB(),
                             {.id = id, .project = project, .rule = rule, .first_seen = first_seen, .last_seen = first_seen});
  }
  // Links the alert to the incident as if grouping had attached it at `at`.
  void Link(const std::string& incident, const std::string& alert, std::int64_t opened, std::int64_t at,
            const std::string& rule = "errors") {
    // The row id is the incident id followed by the alert id, so it is unique per pair. The link
    // is marked grouped and system-attached, and attached_at becomes the incident's last activity
    // for the grouping window.
    Exec("INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at, "
         "project, rule, message, opened_at, grouped) VALUES (?, ?, ?, 1, '', 'system', ?, 'web', ?, 'm', ?, 1)",
         {incident + alert, incident, alert, at, rule, opened});
  }
  // Grouping as an alert-opening path runs it: inside the opening transaction.
  void Opened(const std::string& alert, std::int64_t now) {
    // The commit makes the grouping's writes visible to the checks that follow; if grouping
    // throws, the transaction is never committed.
    dialect::Tx tx = store_->DB().Begin();
    StoreTestPeer::alertOpened(*store_, tx, alert, now);
    tx.Commit();
  }
  std::string HolderOf(const std::string& alert) {
    auto m = store_->IncidentsForAlerts({alert});
    // An empty string means no incident holds the alert.
    return m.count(alert) ? m[alert].Reference : "";
  }
  std::int64_t Events(const std::string& incident, const std::string& kind) {
    return Int("SELECT COUNT(*) FROM incident_events WHERE incident_id = ? AND kind = ?", {incident, kind});
  }
};

// The per-alert error puts the holder's number into its text as INC-n.
TEST_P(IncidentStoreTest, SentinelTexts) {
  EXPECT_STREQ(ErrIncidentNotFound.what(), "store: unknown incident");
  EXPECT_STREQ(ErrIncidentState.what(), "store: the incident's state does not allow that");
  EXPECT_STREQ(ErrUnknownAlert.what(), "store: unknown alert");
  EXPECT_STREQ(AlertOnAnotherIncidentError("a1", 4).what(), "store: alert a1 is on INC-4");
}

TEST_P(IncidentStoreTest, NumbersAreNeverReusedAfterADelete) {
  // Creating an incident sanitises the title: tags are stripped and the ampersand is escaped.
  CreatedIncident first = Open("web", "DB <b>down</b> & slow");
  EXPECT_EQ(first.Number, 1);
  EXPECT_EQ(store_->IncidentOf(first.ID)->Report.Title, "DB down &amp; slow");
  // An empty project is accepted; such an incident is team-wide, as ListPagesAndScopes relies on.
  CreatedIncident second = Open("");
  EXPECT_EQ(second.Number, 2);
  ASSERT_TRUE(store_->DeleteIncident(second.ID));
  // After incident 2 is deleted, the next number is 3, so numbers are not taken from the current
  // maximum row.
  EXPECT_EQ(Open().Number, 3) << "the deleted highest number is not handed out again";
  // 0 is never a valid number, and deleted number 2 is gone.
  EXPECT_THROW_IS(store_->IncidentByNumber(0), ErrIncidentNotFound);
  EXPECT_THROW_IS(store_->IncidentByNumber(2), ErrIncidentNotFound);
  EXPECT_EQ(store_->IncidentByNumber(1).ID, first.ID);
}

TEST_P(IncidentStoreTest, SanitiserKeepsTextAndNothingElse) {
  struct Case {
    std::string in, out;
  };
  // Script and style lines drop their contents too, whatever the tag case. Existing entities pass
  // through unchanged, while bare brackets and quotes are escaped. Numeric references are decoded,
  // with &#0; and invalid bytes becoming the replacement character. An unclosed tag eats the rest
  // of the text.
  const std::vector<Case> cases = {
      {"DB <b>down</b> & slow", "DB down &amp; slow"},
      {"a<script>alert(1)</script>b", "ab"},
      {"a<STYLE>x{}</style>b", "ab"},
      {"&amp;amp;lt;", "&amp;amp;lt;"},
      {"&lt;b&gt;", "&lt;b&gt;"},
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"say \"hi\" 'x'", "say &#34;hi&#34; &#39;x&#39;"},
      {"a<!-- c -->b", "ab"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"&#65;&#x42;&#0;", "AB\xef\xbf\xbd"},
      {"open <b tag", "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeIncidentText(c.in), c.out);
  }
  // Deep markup and long reference chains stay linear and bounded.
  std::string deep;
  // 100000 nested opening tags; the test expects only the text to survive.
  for (int i = 0; i < 100000; ++i) deep += "<i>";
  deep += "x";
  EXPECT_EQ(SanitizeIncidentText(deep), "x");
}

TEST_P(IncidentStoreTest, GroupingJoinsWithinTheWindowOnly) {
  struct Case {
    std::string name;
    std::int64_t last_activity_ago;  // seconds before the new alert opens
    std::int64_t first_alert_ago;
    bool joins;
  };
  // The default window is 30 minutes (see SettingsDefaultAndStore). Exactly 30 minutes does not
  // join, so the comparison is strict. An incident whose first alert is over a day old is not a
  // candidate, even with activity a minute ago.
  const Case cases[] = {
      {"10 minutes", 600, 600, true},
      {"31 minutes", 31 * 60, 31 * 60, false},
      {"exactly the window", 30 * 60, 30 * 60, false},
      {"first alert over a day old", 60, 24 * 3600 + 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatedIncident inc = Open();
    // Per-case alert ids, so links from earlier cases don't collide.
    const std::string old_alert = "old" + std::to_string(n), fresh = "new" + std::to_string(n++);
    Alert(old_alert, kNow - c.first_alert_ago);
    Link(inc.ID, old_alert, kNow - c.first_alert_ago, kNow - c.last_activity_ago);
    Alert(fresh, kNow);
    // Read before grouping so that the check below can prove a join leaves started_at where it
    // was.
    const std::int64_t started = store_->IncidentOf(inc.ID)->Fields.StartedAt;
    Opened(fresh, kNow);
    EXPECT_EQ(HolderOf(fresh), c.joins ? inc.Number == 0 ? "" : IncidentReference(inc.Number) : "");
    // A join writes exactly one alert_grouped event; no join writes none.
    EXPECT_EQ(Events(inc.ID, "alert_grouped"), c.joins ? 1 : 0);
    EXPECT_EQ(store_->IncidentOf(inc.ID)->Fields.StartedAt, started) << "grouping never moves started_at";
    // Close it so the next case starts clean.
    store_->ResolveIncident(inc.ID, {.Reason = "resolved"}, "acct", "human", kNow);
  }
}

TEST_P(IncidentStoreTest, GroupingPrefersLaterActivityThenHigherNumber) {
  // a and c were last active 50 s ago and b 60 s ago. The latest activity wins, and c's higher
  // number breaks the tie with a.
  CreatedIncident a = Open(), b = Open(), c = Open();
  Alert("x1", kNow - 100);
  Alert("x2", kNow - 100);
  Alert("x3", kNow - 100);
  Link(a.ID, "x1", kNow - 100, kNow - 50);
  Link(b.ID, "x2", kNow - 100, kNow - 60);
  Link(c.ID, "x3", kNow - 100, kNow - 50);
  Alert("n1", kNow);
  Opened("n1", kNow);
  EXPECT_EQ(HolderOf("n1"), IncidentReference(c.Number)) << "a and c tie on activity; c has the higher number";

  // Not candidates: grouping switched off, another rule, not open.
  CreatedIncident d = Open();
  Alert("y1", kNow - 10, "other");
  Link(d.ID, "y1", kNow - 10, kNow - 10, "other");
  // d is the only incident on rule "other", and turning its grouping off leaves n2 with no
  // candidate at all.
  store_->EditIncident(d.ID, kNow, {.GroupAlerts = false});
  Alert("n2", kNow, "other");
  Opened("n2", kNow);
  EXPECT_EQ(HolderOf("n2"), "");
}

TEST_P(IncidentStoreTest, AttachRespectsHoldersAndTheCap) {
  CreatedIncident one = Open(), two = Open();
  Alert("a1", kNow - 5000);
  // a1 first opened 5000 s ago, earlier than the incident, so a person's attach moves started_at
  // back to 5000 s ago.
  store_->AttachIncidentAlerts(one.ID, {"a1"}, false, "acct", "human", kNow);
  EXPECT_EQ(store_->IncidentOf(one.ID)->Fields.StartedAt, kNow - 5000) << "a person's attach pulls started_at back";
  store_->AttachIncidentAlerts(one.ID, {"a1"}, false, "acct", "human", kNow);
  EXPECT_EQ(Events(one.ID, "alert_attached"), 1) << "attaching twice is a no-op";

  try {
    // a1 is held by incident one and the move flag is false, so the attach is refused with the
    // holder's number, 1.
    store_->AttachIncidentAlerts(two.ID, {"a1"}, false, "acct", "human", kNow);
    FAIL() << "expected a refusal";
  } catch (const base::Error& e) {
    const auto* held = e.As<AlertOnAnotherIncidentError>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->Number(), 1);
  }
  // An alert id with no row is rejected as unknown.
  EXPECT_THROW_IS(store_->AttachIncidentAlerts(two.ID, {"nope"}, false, "acct", "human", kNow), ErrUnknownAlert);

  // The move flag true moves a1 to incident two and records each side: detached with moved_to on
  // one, attached with moved_from on two.
  store_->AttachIncidentAlerts(two.ID, {"a1"}, true, "acct", "human", kNow);
  EXPECT_EQ(HolderOf("a1"), "INC-2");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM incident_events WHERE incident_id = ? AND kind = 'alert_detached' AND "
                "data_json LIKE '%\"moved_to\":\"INC-2\"%'",
                {one.ID}),
            1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM incident_events WHERE incident_id = ? AND kind = 'alert_attached' AND "
                "data_json LIKE '%\"moved_from\":\"INC-1\"%'",
                {two.ID}),
            1);

  // 498 held + 3 more is over 500: nothing attached.
  CreatedIncident big = Open();
  // Raw inserts reach 498 links without needing 498 alert rows.
  for (int i = 0; i < 498; ++i) {
    Exec("INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at, "
         "project, rule, message, opened_at) VALUES (?, ?, ?, 1, '', 'human', 1, 'web', 'errors', 'm', 1)",
         {"l" + std::to_string(i), big.ID, "f" + std::to_string(i)});
  }
  Alert("b1", kNow);
  Alert("b2", kNow);
  Alert("b3", kNow);
  try {
    // 498 held plus 3 new makes 501, over the 500 cap. The whole batch is refused, so none of
    // b1..b3 is attached.
    store_->AttachIncidentAlerts(big.ID, {"b1", "b2", "b3"}, false, "acct", "human", kNow);
    FAIL() << "expected the cap";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "store: an incident may hold at most 500 alerts");
    ASSERT_NE(e.As<QuotaError>(), nullptr);
    EXPECT_EQ(e.As<QuotaError>()->Limit(), "max_alerts_per_incident");
  }
  EXPECT_EQ(HolderOf("b1"), "");
}

TEST_P(IncidentStoreTest, PlainResolveKeepsTheRecordedCauseAndFix) {
  CreatedIncident inc = Open();
  // Cause and Fix are optional fields; the unset ones are left as they are.
  store_->EditIncident(inc.ID, kNow, {.Cause = std::string("disk full"), .Fix = std::string("grew volume")});
  store_->ResolveIncident(inc.ID, {.Reason = "resolved"}, "acct", "human", kNow);
  std::optional<IncidentListItem> got = store_->IncidentOf(inc.ID);
  EXPECT_EQ(got->Fields.Cause, "disk full");
  EXPECT_EQ(got->Fields.Fix, "grew volume");
  // A resolved incident cannot be resolved again.
  EXPECT_THROW_IS(store_->ResolveIncident(inc.ID, {.Reason = "resolved"}, "acct", "human", kNow), ErrIncidentState);
  store_->ReopenIncident(inc.ID, "acct", kNow);
  // A non-empty cause replaces the recorded one after sanitising, while the empty fix keeps the
  // one recorded by the edit.
  store_->ResolveIncident(inc.ID, {.Reason = "duplicate", .Cause = "<i>new</i>", .DuplicateOf = 7}, "acct", "human",
                          kNow);
  got = store_->IncidentOf(inc.ID);
  EXPECT_EQ(got->Fields.Cause, "new");
  EXPECT_EQ(got->Fields.Fix, "grew volume");
  EXPECT_EQ(got->Fields.DuplicateOf, 7);
  // Accept is refused on a resolved incident.
  EXPECT_THROW_IS(store_->AcceptIncident(inc.ID, "acct", kNow), ErrIncidentState);
}

TEST_P(IncidentStoreTest, CauseTitleCutsAtAWholeCharacter) {
  // 198 ASCII bytes then a 3-byte character crosses the 200-byte line.
  const std::string rule = std::string(198, 'r') + "\xe2\x82\xac" + "tail";
  // 198 bytes plus a 3-byte character makes 201 bytes, over 200, so the cut falls back to 198 and
  // no partial character is left.
  EXPECT_EQ(AlertCauseTitle(rule, 1'772'357'400), std::string(198, 'r'));
  const std::string fits = std::string(197, 'r') + "\xe2\x82\xac" + "tail";
  // 197 + 3 = 200 bytes fits exactly, so the first 200 bytes keep the whole character.
  EXPECT_EQ(AlertCauseTitle(fits, 1'772'357'400), fits.substr(0, 200));
  // A short rule name gets " alert (opened …)" with the UTC time in ISO form.
  EXPECT_EQ(AlertCauseTitle("errors", 1'772'357'400), "errors alert (opened 2026-03-01T09:30:00Z)");
}

TEST_P(IncidentStoreTest, AlertCauseOpensOneIncidentEvenAfterAFailure) {
  Alert("a1", kNow - 60);
  int calls = 0;
  // The hook fires inside Resolve's transaction after the incident is written. Throwing on the
  // first call only lets the retry succeed.
  StoreTestPeer::onAlertCause(*store_, [&](dialect::Tx&, std::string_view, const AlertCause&) {
    if (++calls == 1) throw errLater;
  });
  EXPECT_THROW_IS(store_->Resolve("a1", kNow, AlertCause{"disk full", "grew volume", "acct"}), errLater);
  // The throw rolled the whole transaction back, so the failed attempt left no incident row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM reports"), 0) << "the failed attempt left no incident";
  store_->Resolve("a1", kNow, AlertCause{"disk full", "grew volume", "acct"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM reports"), 1);
  std::map<std::string, AlertIncident> held = store_->IncidentsForAlerts({"a1"});
  ASSERT_EQ(held.count("a1"), 1u);
  EXPECT_EQ(held["a1"].State, "resolved");
  std::optional<IncidentListItem> inc = store_->IncidentOf(store_->IncidentByNumber(held["a1"].Number).ID);
  EXPECT_EQ(inc->Fields.Cause, "disk full");
  // The title is built by AlertCauseTitle from the rule and the alert's first_seen.
  EXPECT_EQ(inc->Report.Title, "errors alert (opened 2023-11-14T22:12:20Z)");

  // An alert already on an incident gets an internal entry there instead.
  CreatedIncident other = Open();
  Alert("a2", kNow);
  store_->AttachIncidentAlerts(other.ID, {"a2"}, false, "acct", "human", kNow);
  // The alert already has an incident, so a new one is not opened; an internal entry is written on
  // the holder instead. The empty cause still appears as a labelled line.
  store_->Resolve("a2", kNow, AlertCause{"", "restart", "acct"});
  std::vector<IncidentEntry> entries = store_->IncidentEntries(other.ID);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Visibility, "internal");
  EXPECT_EQ(entries[0].CauseProject, "web");
  EXPECT_EQ(entries[0].ContentMD, "Resolved alert errors.\n\n**Cause:** \n\n**Fix:** restart");
}

TEST_P(IncidentStoreTest, TimelineOrdersEntriesEventsThenMilestones) {
  CreatedIncident inc = Open();
  Alert("a1", kNow);
  store_->AttachIncidentAlerts(inc.ID, {"a1"}, false, "acct", "human", kNow);
  NewIncidentEntry e{.ContentMD = "x", .EntryType = "update", .CreatedBy = "acct", .Visibility = "internal",
                     .ActorType = "human"};
  store_->AddIncidentEntry(inc.ID, e, kNow);
  // Everything happens at kNow, so the order here comes from item kind alone: entries first, then
  // events, then milestones such as the alert's opening.
  std::vector<TimelineItem> items = store_->IncidentTimeline(inc.ID, store_->IncidentEntries(inc.ID));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Kind, "entry");
  EXPECT_EQ(items[1].Kind, "alert_attached");
  EXPECT_EQ(items[1].AlertID, "a1");
  EXPECT_EQ(items[2].Kind, "alert_opened");
}

TEST_P(IncidentStoreTest, MentionsRecordFirstTwentyDistinctOthers) {
  // three gets number 1 and five gets number 2.
  CreatedIncident three = Open(), five = Open();
  (void)three;
  // Called from incident 1, the text has five mentions. INC-2 counts once however often it
  // appears, and INC-1 is the incident itself. INC-99 does not exist, and xINC-2 and INC-2a are
  // not whole references.
  store_->RecordMentions(1, "see INC-2 and INC-2, INC-1, INC-99, xINC-2, INC-2a", "acct", "human", kNow);
  EXPECT_EQ(Events(five.ID, "referenced"), 1);
  EXPECT_EQ(Events(three.ID, "referenced"), 0);
  std::string many;
  // 10000 mentions of INC-3, which doesn't exist, come first, so INC-2 falls past the first 20.
  // Its count stays at the earlier 1.
  for (int i = 0; i < 10000; ++i) many += "INC-3 ";
  many += "INC-2";
  store_->RecordMentions(1, many, "acct", "human", kNow);
  EXPECT_EQ(Events(five.ID, "referenced"), 1) << "only the first 20 mentions count";
}

TEST_P(IncidentStoreTest, EventsReachTheChannelsWithTheNumber) {
  Exec("INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
       "created_at, type, name, config_json) VALUES ('ep1', 'web', 'https://hooks.example.com/x', '', 1, '', 0, 1, "
       "'webhook', 'all', NULL)");
  CreatedIncident inc = Open();
  // Recorded events become deliveries for each enabled endpoint of the project, named
  // incident.<kind>.
  store_->RecordIncidentEvent(inc.ID, "opened", "acct", "human", kNow, nullptr);
  store_->ResolveIncident(inc.ID, {.Reason = "resolved"}, "acct", "human", kNow);
  dialect::Rows rows = store_->DB().Query("SELECT event, payload FROM deliveries ORDER BY event");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text(0), "incident.opened");
  EXPECT_EQ(rows[1].Text(0), "incident.resolved");
  // The payload carries both the incident's number and its id.
  EXPECT_NE(rows[1].Text(1).find("\"incident\":1"), std::string::npos) << rows[1].Text(1);
  EXPECT_NE(rows[1].Text(1).find("\"incident_id\":\"" + inc.ID + "\""), std::string::npos);
}

TEST_P(IncidentStoreTest, SettingsDefaultAndStore) {
  // The default group window is 30 minutes; the checks show that both 5 and 1440 are stored as
  // given.
  EXPECT_EQ(store_->GetIncidentSettings().GroupWindowMinutes, 30);
  store_->SetIncidentSettings({.GroupWindowMinutes = 5});
  EXPECT_EQ(store_->GetIncidentSettings().GroupWindowMinutes, 5);
  store_->SetIncidentSettings({.GroupWindowMinutes = 1440});
  EXPECT_EQ(store_->GetIncidentSettings().GroupWindowMinutes, 1440);
}

TEST_P(IncidentStoreTest, ListPagesAndScopes) {
  CreatedIncident a = Open("web"), b = Open(""), c = Open("api");
  Alert("w1", kNow);
  store_->AttachIncidentAlerts(b.ID, {"w1"}, false, "acct", "human", kNow);
  // Newest first: the first page of two starts with number 3.
  std::vector<IncidentListItem> all = store_->ListIncidents("", false, 0, 2, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Fields.Number, 3);
  std::vector<IncidentListItem> web = store_->ListIncidents("", false, 0, 10, std::vector<std::string>{"web"});
  // A project scope matches its own incidents and also team-wide ones holding an alert from that
  // project. Here b, holding w1, comes first by number.
  ASSERT_EQ(web.size(), 2u) << "its own incident and the team-wide one holding a web alert";
  EXPECT_EQ(web[0].Report.ID, b.ID);
  EXPECT_EQ(web[1].Report.ID, a.ID);
  // An empty scope list matches nothing, while nullopt means no scope at all.
  EXPECT_TRUE(store_->ListIncidents("", false, 0, 10, std::vector<std::string>{}).empty());
  // Offset 2 of 3 incidents leaves one.
  EXPECT_EQ(store_->ListIncidents("", false, 2, 10, std::nullopt).size(), 1u);
  (void)c;
}

TEST_P(IncidentStoreTest, TickNotesAllAlertsResolvedOncePerAttachment) {
  // An endpoint with the reserved relay name receives alerts_resolved with the accounts to page.
  Exec("INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
       "created_at, type, name, config_json) VALUES ('relay', 'web', 'https://relay.example.com/x', '', 1, '', 0, 1, "
       "'webhook', ?, NULL)",
       {std::string(kReservedRelayName)});
  CreatedIncident inc = Open();
  store_->EditIncident(inc.ID, kNow, {.Lead = std::string("lead1")});
  Alert("a1", kNow - 60);
  store_->AttachIncidentAlerts(inc.ID, {"a1"}, false, "acct", "human", kNow - 30);
  // The attached alert is still open, so nothing is due.
  EXPECT_EQ(store_->IncidentAlertsDue(kNow), std::nullopt);
  store_->Resolve("a1", kNow - 10);
  // Once every attached alert is resolved, the incident is due at the time given.
  EXPECT_EQ(store_->IncidentAlertsDue(kNow), kNow);
  EXPECT_EQ(store_->RefreshIncidentAlerts(), 1);
  EXPECT_EQ(store_->NoteAllAlertsResolved(kNow), std::vector<std::string>{inc.ID});
  // The note is tied to the latest attachment: a second pass finds nothing until another alert is
  // attached.
  EXPECT_TRUE(store_->NoteAllAlertsResolved(kNow + 30).empty()) << "noted once per latest attachment";
  EXPECT_EQ(store_->IncidentAlertsDue(kNow + 30), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE endpoint_id = 'relay' AND event = 'incident.alerts_resolved' "
                "AND payload LIKE '%\"page_accounts\":[\"lead1\"]%'"),
            1);
}

TEST_P(IncidentStoreTest, TwoDaemonsNoteAllAlertsResolvedOnce) {
  Exec("INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
       "created_at, type, name, config_json) VALUES ('relay', 'web', 'https://relay.example.com/x', '', 1, '', 0, 1, "
       "'webhook', ?, NULL)",
       {std::string(kReservedRelayName)});
  Exec("INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
       "created_at) VALUES ('team', 'web', 'https://hooks.example.com/x', '', 1, '', 0, 1)");
  CreatedIncident inc = Open();
  store_->EditIncident(inc.ID, kNow, {.Lead = std::string("lead1")});
  Alert("a1", kNow - 60);
  store_->AttachIncidentAlerts(inc.ID, {"a1"}, false, "acct", "human", kNow - 30);
  store_->Resolve("a1", kNow - 10);
  ASSERT_EQ(store_->RefreshIncidentAlerts(), 1);
  const std::int64_t notices_before = Int("SELECT COUNT(*) FROM deliveries WHERE endpoint_id = 'team'");

  // The other daemon's pass notes the incident after this one read it as
  // due and before this one writes.
  std::unique_ptr<Store> other = OpenTestStore(*Dialect(), TenantsRoot(), "00000000000a1e52");
  std::vector<std::string> noted_by_other;
  // The hook runs after this store has read the incident as due and before it writes. The other
  // store notes the incident there, once.
  StoreTestPeer::afterDueRead(*store_, [&](std::string_view step) {
    if (step == "all alerts resolved" && noted_by_other.empty()) noted_by_other = other->NoteAllAlertsResolved(kNow);
  });
  // This store's write finds the note already made and returns nothing, so each count below is
  // exactly one.
  EXPECT_TRUE(store_->NoteAllAlertsResolved(kNow).empty());
  EXPECT_EQ(noted_by_other, std::vector<std::string>{inc.ID});
  other->Close();

  EXPECT_EQ(Int("SELECT COUNT(*) FROM incident_events WHERE kind = 'all_alerts_resolved'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE endpoint_id = 'relay' AND event = 'incident.alerts_resolved'"),
            1);
  // The team endpoint gained exactly one delivery from the two passes.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM deliveries WHERE endpoint_id = 'team'"), notices_before + 1);
}

TEST_P(IncidentStoreTest, RacingAttachesOfOneAlertLinkItOnce) {
  CreatedIncident one = Open(), two = Open();
  Alert("a1", kNow);
  std::atomic<int> wins{0}, held{0};
  // A refusal counts toward held only when the error names another holder; any other error counts
  // toward neither total.
  auto attach = [&](const std::string& incident) {
    try {
      store_->AttachIncidentAlerts(incident, {"a1"}, false, "acct", "human", kNow);
      ++wins;
    } catch (const base::Error& e) {
      if (e.As<AlertOnAnotherIncidentError>() != nullptr) ++held;
    }
  };
  std::thread a(attach, one.ID), b(attach, two.ID);
  a.join();
  b.join();
  // Whichever thread commits first wins. The other sees a1 held and is refused, so there is one
  // link and one attached event.
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM incident_alerts WHERE alert_id = 'a1'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM incident_events WHERE kind = 'alert_attached'"), 1);
}

// TEST_P makes these parameterised tests, and this macro instantiates them for the store's
// database engines.
VN_INSTANTIATE_ENGINES(IncidentStoreTest);

}  // namespace
}  // namespace vn::store
