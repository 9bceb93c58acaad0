/*
 * Exercises IssueDrain against a per-engine store fixture and a FakeTransport. Each test saves a
 * tracker, creates an incident and enqueues or inserts issue_jobs rows. It then scripts the
 * transport's answers, runs a pass, and checks the recorded requests, links, events, counters or
 * logs. Rows inserted by SQL fix the action, ID and created_at that a test needs.
 */
#include "tracker/drain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/database.h"
#include "http/outbound.h"
#include "store/incidents.h"
#include "store/issue_trackers.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "obs/registry.h"
#include "testing/log_capture.h"
#include "tracker/fake_transport.h"

namespace vn::tracker {
namespace {

constexpr std::int64_t kNow = 1'736'242'200;  // 2025-01-07 09:30 UTC

class IssueDrainTest : public store::OpenStoreTest {
 protected:
  // The fixture opens a store for this tenant ID, exposed to the tests as s_ and tenant_id_.
  IssueDrainTest() : OpenStoreTest("00000000d7a10001") {}

  // Saves a tracker at kNow with a manual trigger and the given public and close-on-resolve flags,
  // and returns the tracker as the store saved it.
  store::IssueTracker Tracker(bool repo_public = false, bool close_on_resolve = false) {
    store::IssueTracker t;
    t.Provider = "github";
    t.BaseURL = "https://ghe.example.test/api/v3";
    t.Repo = "team/api";
    t.Token = "ghp_drain_secret_value";
    t.Trigger = "manual";
    t.RepoPublic = repo_public;
    t.CloseOnResolve = close_on_resolve;
    return store::SaveIssueTracker(*s_, t, kNow);
  }
  // Creates a sev2 incident at kNow with a fresh public UUID.
  store::CreatedIncident Incident(const std::string& title = "Checkout errors") {
    store::NewIncident in;
    in.Title = title;
    in.Severity = "sev2";
    in.PublicUUID = store::NewPublicUUID();
    return s_->CreateIncident(in, kNow);
  }
  int Drain(std::int64_t now, const std::string& origin = "") {
    // A fresh IssueDrain per call, so every pass starts with an empty visibility map and reads
    // visibility only from the stored tracker.
    IssueDrain d({.transport = &t_, .portal_origin = origin});
    return d.DrainIssueJobs(base::Context::Background(), tenant_id_, *s_, now);
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    // Strips scheme and host from each recorded URL by cutting at "/repos"; a URL without it makes
    // substr throw std::out_of_range.
    for (const Recorded& r : t_.Requests()) out.push_back(r.method + " " + r.url.substr(r.url.find("/repos")));
    return out;
  }
  std::int64_t Events(const std::string& incident, const std::string& kind) {
    // Counts the incident's events of one kind straight from the table.
    return s_->DB()
        .QueryRow("SELECT COUNT(*) FROM incident_events WHERE incident_id = ? AND kind = ?", {incident, kind})
        .Int(0);
  }
  // Links the incident to issue 41 of the tracker, as a create job does.
  void Linked(const std::string& incident, const store::IssueTracker& t) {
    // Issue 41 matches the paths and URLs that the follow-up cases expect.
    store::AddIncidentLink(*s_, incident,
                           {.TrackerID = t.ID, .Provider = "github", .Repo = "team/api", .Kind = "issue",
                            .Number = 41, .URL = "https://ghe.example.test/team/api/issues/41",
                            .ActorType = "system"},
                           kNow);
  }

  // Outlives every IssueDrain that Drain builds, as the drain requires of its transport.
  FakeTransport t_;
};

// An issue title is plain text: the characters the stored title keeps
// escaped reach the tracker as themselves, and its markup not at all.
TEST_P(IssueDrainTest, TheIssueTitleIsPlainText) {
  store::IssueTracker t = Tracker();
  // The title mixes an ampersand, double quotes, an apostrophe and bold tags.
  store::CreatedIncident inc = Incident(R"(Disk & network "slow" <b>now</b> it's)");
  store::EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  t_.Answer(201, R"({"number":41,"html_url":"https://ghe.example.test/team/api/issues/41"})");
  EXPECT_EQ(Drain(kNow + 10), 1);
  ASSERT_EQ(t_.Requests().size(), 1u);
  const std::string ref = store::IncidentReference(inc.Number);
  // The expected title keeps the ampersand and apostrophe, has its quotes escaped only by the JSON
  // request body, and has lost the tags while keeping "now".
  EXPECT_NE(t_.Requests()[0].body.find(R"("title":")" + ref + R"(: Disk & network \"slow\" now it's")"),
            std::string::npos)
      << t_.Requests()[0].body;
}

TEST_P(IssueDrainTest, CreateOpensOneIssueAndLinksIt) {
  store::IssueTracker t = Tracker();
  store::CreatedIncident inc = Incident();
  store::EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  // A second create job for the same pair, created one second later so it runs after the enqueued
  // one.
  s_->DB().Exec("INSERT INTO issue_jobs (id, incident_id, tracker_id, action, status, attempts, next_attempt_at, "
                "last_error, created_at) VALUES ('j2', ?, ?, 'create', 'pending', 0, ?, '', ?)",
                {inc.ID, t.ID, kNow, kNow + 1});
  t_.Answer(201, R"({"number":41,"html_url":"https://ghe.example.test/team/api/issues/41"})");
  // Both jobs count as run, though the second one returns early on the link the first one wrote.
  EXPECT_EQ(Drain(kNow + 10, "https://vn.example.test"), 2);
  ASSERT_EQ(Calls(), std::vector<std::string>{"POST /repos/team/api/issues"}) << "the second job finds the link";
  const Recorded create = t_.Requests()[0];
  EXPECT_EQ(create.url, "https://ghe.example.test/api/v3/repos/team/api/issues");
  const std::string ref = store::IncidentReference(inc.Number);
  EXPECT_NE(create.body.find("\"title\":\"" + ref + ": Checkout errors\""), std::string::npos) << create.body;
  // Separators are a middle dot and an em dash, and the start minute comes from kNow.
  EXPECT_NE(create.body.find("**" + ref + "** \u00b7 sev2 \u2014 started 2025-01-07 09:30 UTC"), std::string::npos)
      << create.body;
  EXPECT_NE(create.body.find("[Open in vigilnest](https://vn.example.test/t/00000000d7a10001/incidents/"),
            std::string::npos)
      << create.body;
  std::vector<store::IncidentLink> links = store::IncidentLinks(*s_, inc.ID);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Number, 41);
  EXPECT_EQ(links[0].ActorType, "system");
  // The test expects the link write to leave exactly one issue_opened event.
  EXPECT_EQ(Events(inc.ID, "issue_opened"), 1);
  // Both jobs finished, so none remain queued for the incident.
  EXPECT_TRUE(store::IncidentIssueJobs(*s_, inc.ID).empty());
}

TEST_P(IssueDrainTest, PublicRepositoriesGetOnlyTheLink) {
  store::IssueTracker t = Tracker(true);
  store::CreatedIncident inc = Incident();
  store::EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  t_.Answer(201, R"({"number":1,"html_url":"u"})");
  // A stored public flag needs no repository read, and with no origin the body carries no address.
  Drain(kNow);
  ASSERT_EQ(t_.Requests().size(), 1u);
  EXPECT_NE(t_.Requests()[0].body.find("\"body\":\"Tracked in vigilnest\""), std::string::npos)
      << t_.Requests()[0].body;
}

TEST_P(IssueDrainTest, AVisibilityOlderThanAnHourIsReadAgainBeforeDetailIsPosted) {
  // Saved at kNow; the pass at kNow+7200 is past the default 3600-second maximum age.
  store::IssueTracker t = Tracker(false);  // private when saved
  store::CreatedIncident inc = Incident();
  store::EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  // Made public since: the repository read answers "private": false.
  t_.Handle([](const Recorded& r) {
    http::OutboundReply reply;
    // The repository read is the only GET; the issue create is the POST.
    reply.status = r.method == "GET" ? 200 : 201;
    reply.body = r.method == "GET" ? R"({"private":false})" : R"({"number":3,"html_url":"u"})";
    return reply;
  });
  Drain(kNow + 7200);
  // The GET comes first because visibility is settled before the issue text is built.
  ASSERT_EQ(Calls(), (std::vector<std::string>{"GET /repos/team/api", "POST /repos/team/api/issues"}));
  EXPECT_NE(t_.Requests()[1].body.find("\"body\":\"Tracked in vigilnest\""), std::string::npos)
      << t_.Requests()[1].body;
  // The public reading is written back to the tracker.
  EXPECT_TRUE(store::IssueTrackerWithToken(*s_, t.ID).RepoPublic);
}

TEST_P(IssueDrainTest, FollowUps) {
  struct Case {
    std::string name;
    bool close_on_resolve;
    std::string action;
    std::string cause, fix;
    std::vector<std::string> calls;
    std::vector<std::string> bodies;
  };
  // Each case gives the follow-up action, the incident's cause and fix, and the exact calls and
  // bodies expected in order.
  const Case cases[] = {
      {"resolve leaves open", false, "resolve", "", "", {"POST /repos/team/api/issues/41/comments"},
       {R"({"body":"Resolved in vigilnest."})"}},
      {"resolve closes completed", true, "resolve", "", "",
       {"POST /repos/team/api/issues/41/comments", "PATCH /repos/team/api/issues/41"},
       {R"({"body":"Resolved in vigilnest."})", R"({"state":"closed","state_reason":"completed"})"}},
      {"resolve with a fix", false, "resolve", "", "restarted",
       {"POST /repos/team/api/issues/41/comments"},
       {R"({"body":"Resolved in vigilnest.\n\n**Cause:** —\n\n**Fix:** restarted"})"}},
      {"decline closes not planned", false, "decline", "", "",
       {"POST /repos/team/api/issues/41/comments", "PATCH /repos/team/api/issues/41"},
       {R"({"body":"Declined in vigilnest: not an incident, or a duplicate."})",
        R"({"state":"closed","state_reason":"not_planned"})"}},
      {"reopen", false, "reopen", "", "",
       {"PATCH /repos/team/api/issues/41", "POST /repos/team/api/issues/41/comments"},
       {R"({"state":"open"})", R"({"body":"Reopened in vigilnest."})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_.Reset();
    // Each case starts with no trackers, so the case's own tracker is the only one saved.
    s_->DB().Exec("DELETE FROM issue_trackers");
    store::IssueTracker t = Tracker(false, c.close_on_resolve);
    store::CreatedIncident inc = Incident();
    Linked(inc.ID, t);
    // Cause and fix are set through an edit so the resolve comment can include them.
    s_->EditIncident(inc.ID, kNow, {.Cause = c.cause, .Fix = c.fix});
    // The job is due at kNow; the pass at kNow+10 is well within the visibility age, so no
    // repository GET appears in the calls.
    s_->DB().Exec("INSERT INTO issue_jobs (id, incident_id, tracker_id, action, status, attempts, next_attempt_at, "
                  "last_error, created_at) VALUES (?, ?, ?, ?, 'pending', 0, ?, '', ?)",
                  {inc.ID + "j", inc.ID, t.ID, c.action, kNow, kNow});
    // One answer serves every call of the case.
    t_.Answer(200, "{}");
    Drain(kNow + 10);
    EXPECT_EQ(Calls(), c.calls);
    std::vector<std::string> bodies;
    for (const Recorded& r : t_.Requests()) bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.bodies);
  }
}

TEST_P(IssueDrainTest, ARefusedTokenFailsEightTimesThenLeavesOneEvent) {
  store::IssueTracker t = Tracker();
  store::CreatedIncident inc = Incident();
  store::EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  // A claim with a zero lease only learns the job's ID; the pass at kNow still finds the job due.
  const std::string job = store::DueIssueJobs(*s_, kNow, 1, /*lease=*/0).at(0).ID;
  t_.Answer(401, "");
  // Reads the drain's counter series by its name; the delta from failed_before isolates this test,
  // since the counter is process-wide.
  const obs::Counter jobs = obs::Default().NewCounter("vigilnest_issue_jobs_total", "");
  const std::uint64_t failed_before = jobs.Value({"result", "failed"});
  vn::testing::LogCapture logs;
  std::int64_t now = kNow;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Drain(now), 1) << i;
    // Steps 60, 120, 240 … 7680 seconds between passes, and each pass must still find the job due.
    now += std::int64_t{60} << i;
  }
  // Each failure is logged once, with the tenant and the job, and counted.
  int lines = 0;
  for (const std::string& l : logs.Lines()) {
    // The prefix also matches the bookkeeping log lines, so exactly eight means one failure line
    // per pass and no bookkeeping failures.
    if (l.find("issue drain (tenant 00000000d7a10001): job " + job) != std::string::npos) ++lines;
    // The tracker's token string must appear in no captured line.
    EXPECT_EQ(l.find("ghp_drain_secret_value"), std::string::npos) << "the token is never logged: " << l;
  }
  EXPECT_EQ(lines, 8);
  EXPECT_EQ(jobs.Value({"result", "failed"}), failed_before + 8);
  // A day later nothing is due, so the eighth failure was the final one.
  EXPECT_EQ(Drain(now + 86400), 0);
  EXPECT_EQ(store::IssueTrackerWithToken(*s_, t.ID).LastError, "the provider refused the token (401/403)");
  EXPECT_EQ(Events(inc.ID, "issue_failed"), 1);
  dialect::Row ev = s_->DB().QueryRow("SELECT data_json FROM incident_events WHERE kind = 'issue_failed'");
  // The event's data carries the same short message as the tracker's last error.
  EXPECT_NE(ev.Text(0).find("the provider refused the token (401/403)"), std::string::npos) << ev.Text(0);
  // A success clears the tracker's error.
  store::RetryIssueJobs(*s_, inc.ID, now);
  t_.Answer(201, R"({"number":1,"html_url":"u"})");
  Drain(now);
  EXPECT_EQ(store::IssueTrackerWithToken(*s_, t.ID).LastError, "");
}

TEST_P(IssueDrainTest, WithoutATransportNothingRuns) {
  store::IssueTracker t = Tracker();
  store::CreatedIncident inc = Incident();
  store::EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  // Empty options leave the transport null.
  IssueDrain d({});
  EXPECT_EQ(d.DrainIssueJobs(base::Context::Background(), tenant_id_, *s_, kNow), 0);
  // A zero-lease read still finds the job due, so the pass claimed nothing.
  EXPECT_EQ(store::DueIssueJobs(*s_, kNow, 20, /*lease=*/0).size(), 1u);
}

// Instantiates every TEST_P above once for each parameter the macro supplies.
VN_INSTANTIATE_ENGINES(IssueDrainTest);

}  // namespace
}  // namespace vn::tracker
