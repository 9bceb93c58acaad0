/*
 * Runs the issue tracker store operations against each database engine through a fixture that
 * opens one tenant's store. Helpers build a tracker with every field set, create incidents, and
 * read issue_jobs and incident_events directly, so tests see jobs queued by the incident hooks
 * without going through the job API. Tests cover sealing and secret hiding, the tracker quota,
 * queueing by trigger and severity, follow-up jobs on resolve and reopen, backoff, deletion,
 * delivery deduplication and case-insensitive lookups.
 */
#include "store/issue_trackers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dialect/database.h"
#include "store/incidents.h"
#include "store/quota_error.h"
#include "store/sealing.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "obs/registry.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::store {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
// Set on the store before saving so tokens and secrets are sealed rather than stored as given.
constexpr char kKey[] = "an issue tracker test key of 32+";

class IssueTrackersTest : public OpenStoreTest {
 protected:
  // This tenant id appears in WebhookPath and in log lines, and tests compare against it verbatim.
  IssueTrackersTest() : OpenStoreTest("00000000155e0001") {}

  // Defaults give a github tracker that queues on open with no minimum severity; tests vary only
  // repo, trigger and minimum.
  static IssueTracker Def(std::string repo = "team/api", std::string trigger = "on_open",
                          std::string min_severity = "") {
    IssueTracker t;
    t.Provider = "github";
    t.Repo = std::move(repo);
    t.Token = "ghp_secret_token";
    t.Trigger = std::move(trigger);
    t.MinSeverity = std::move(min_severity);
    t.Labels = {"incident"};
    t.WebhookSecret = std::string(64, 'a');
    t.CreatedBy = "acct";
    return t;
  }
  IssueTracker Save(IssueTracker t) { return SaveIssueTracker(*s_, t, kNow); }
  // Creating the incident runs the store's hooks, which queue create jobs for matching trackers
  // before the test reads them.
  CreatedIncident Incident(const std::string& severity = "") {
    NewIncident in;
    in.Title = "Checkout errors";
    in.Severity = severity;
    in.PublicUUID = NewPublicUUID();
    return s_->CreateIncident(in, kNow);
  }
  // Each job becomes "tracker action status", in queue order, so lists compare directly.
  std::vector<std::string> Jobs(const std::string& incident) {
    std::vector<std::string> out;
    for (const dialect::Row& r : s_->DB().Query(
             "SELECT tracker_id, action, status FROM issue_jobs WHERE incident_id = ? ORDER BY created_at, id",
             {incident})) {
      out.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2));
    }
    return out;
  }
  std::int64_t Events(const std::string& incident, const std::string& kind) {
    return s_->DB()
        .QueryRow("SELECT COUNT(*) FROM incident_events WHERE incident_id = ? AND kind = ?", {incident, kind})
        .Int(0);
  }
};

TEST_P(IssueTrackersTest, SentinelText) {
  EXPECT_STREQ(ErrIssueTrackerNotFound.what(), "store: unknown issue tracker");
}

TEST_P(IssueTrackersTest, SaveListAndReadBackKeepSecretsOutOfLists) {
  s_->SetSecretKey(kKey);
  IssueTracker saved = Save(Def());
  // RandomHex(12) gives 24 hex characters.
  EXPECT_EQ(saved.ID.size(), 24u);
  EXPECT_TRUE(saved.Token.empty());
  EXPECT_TRUE(saved.WebhookSecret.empty());
  EXPECT_TRUE(saved.WebhookSecretSet);
  EXPECT_EQ(saved.WebhookPath, "/v1/issue-webhooks/00000000155e0001/" + saved.ID);
  EXPECT_EQ(saved.Labels, std::vector<std::string>{"incident"});
  // Both credentials are sealed at rest.
  dialect::Row row = s_->DB().QueryRow("SELECT token_sealed, webhook_secret_sealed FROM issue_trackers");
  // Both columns carry the sealing prefix, so neither credential is stored as plain text.
  EXPECT_TRUE(row.Text(0).starts_with("enc:v1:"));
  EXPECT_TRUE(row.Text(1).starts_with("enc:v1:"));

  std::vector<IssueTracker> list = ListIssueTrackers(*s_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Token.empty());
  const std::string json = base::EncodeJSON(valid::ToJSON(list[0]));
  // Searching for "token" also catches any key that merely contains it.
  EXPECT_EQ(json.find("token"), std::string::npos) << json;
  // The quotes matter: "webhook_secret_set" is expected in the JSON and contains webhook_secret.
  EXPECT_EQ(json.find("\"webhook_secret\""), std::string::npos) << json;

  IssueTracker full = IssueTrackerWithToken(*s_, saved.ID);
  EXPECT_EQ(full.Token, "ghp_secret_token");
  EXPECT_EQ(full.WebhookSecret, std::string(64, 'a'));

  // An update without a token keeps the stored one and clears last_error.
  SetIssueTrackerError(*s_, saved.ID, "the call failed");
  IssueTracker upd = full;
  upd.Token.clear();
  upd.Repo = "team/web";
  // The update statement writes last_error = '', wiping the error set just before.
  EXPECT_EQ(SaveIssueTracker(*s_, upd, kNow + 5).LastError, "");
  EXPECT_EQ(IssueTrackerWithToken(*s_, saved.ID).Token, "ghp_secret_token");
  EXPECT_EQ(IssueTrackerWithToken(*s_, saved.ID).Repo, "team/web");

  // A non-empty unknown id takes the update path, where zero rows affected raises the sentinel.
  upd.ID = "nope";
  EXPECT_THROW_IS(SaveIssueTracker(*s_, upd, kNow), ErrIssueTrackerNotFound);
  EXPECT_THROW_IS(IssueTrackerWithToken(*s_, "nope"), ErrIssueTrackerNotFound);
  EXPECT_THROW_IS(DeleteIssueTracker(*s_, "nope"), ErrIssueTrackerNotFound);
}

TEST_P(IssueTrackersTest, SealedTrackerKeepsAKeylessOpenOut) {
  s_->SetSecretKey(kKey);
  Save(Def());
  s_->Close();
  // The store is reopened over the same tenant so the sealed rows from the first session are on
  // disk.
  s_ = OpenTestStore(*Dialect(), TenantsRoot(), tenant_id_);
  try {
    s_->SetSecretKey("");
    ADD_FAILURE() << "a keyless open over a sealed tracker token was allowed";
  } catch (const base::Error& e) {
    EXPECT_TRUE(IsSealedWithoutKey(e)) << e.what();
  }
}

TEST_P(IssueTrackersTest, TheEleventhTrackerIsRefusedAndUpdatesStillWork) {
  std::vector<IssueTracker> saved;
  // Ten trackers fill the cap exactly.
  for (int i = 0; i < 10; ++i) saved.push_back(Save(Def("team/r" + std::to_string(i))));
  try {
    Save(Def("team/r10"));
    ADD_FAILURE() << "the eleventh tracker was stored";
  } catch (const base::Error& e) {
    const QuotaError* q = e.As<QuotaError>();
    ASSERT_NE(q, nullptr) << e.what();
    EXPECT_EQ(q->Limit(), "max_issue_trackers");
    EXPECT_EQ(q->Message(), "a team may hold at most 10 issue trackers and 10 exist");
  }
  IssueTracker upd = saved[3];
  upd.Labels = {"x"};
  // Updates take a path with no quota check, so they still succeed at the cap.
  EXPECT_EQ(SaveIssueTracker(*s_, upd, kNow).Labels, std::vector<std::string>{"x"});
}

TEST_P(IssueTrackersTest, OpeningQueuesByTriggerAndMinimumSeverity) {
  IssueTracker none = Save(Def("team/none"));
  IssueTracker sev3 = Save(Def("team/sev3", "on_open", "sev3"));
  IssueTracker sev2 = Save(Def("team/sev2", "on_open", "sev2"));
  IssueTracker sev1 = Save(Def("team/sev1", "on_open", "sev1"));
  IssueTracker manual = Save(Def("team/manual", "manual"));
  struct Case {
    std::string severity;
    std::vector<std::string> trackers;
  };
  // A tracker with a minimum queues for incidents at least that severe; an incident without
  // severity only reaches the tracker without a minimum; the manual tracker appears in no case.
  const Case cases[] = {
      {"", {none.ID}},
      {"sev3", {none.ID, sev3.ID}},
      {"sev2", {none.ID, sev3.ID, sev2.ID}},
      {"sev1", {none.ID, sev3.ID, sev2.ID, sev1.ID}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("severity " + c.severity);
    CreatedIncident inc = Incident(c.severity);
    std::vector<std::string> want;
    for (const std::string& t : c.trackers) want.push_back(t + " create pending");
    std::vector<std::string> got = Jobs(inc.ID);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  // A manual tracker queues only on request, and once its issue exists not
  // even then.
  CreatedIncident inc = Incident("sev1");
  EnqueueIssueCreate(*s_, inc.ID, manual.ID, kNow);
  // Four on_open trackers queued for the sev1 incident, plus the manual one on request, make five.
  EXPECT_EQ(Jobs(inc.ID).size(), 5u);
  AddIncidentLink(*s_, inc.ID,
                  {.TrackerID = manual.ID, .Provider = "github", .Repo = "team/manual", .Kind = "issue", .Number = 4,
                   .URL = "https://github.com/team/manual/issues/4", .ActorType = "system"},
                  kNow);
  EnqueueIssueCreate(*s_, inc.ID, manual.ID, kNow);
  // The manual tracker's link now exists, so the second request queues nothing.
  EXPECT_EQ(Jobs(inc.ID).size(), 5u);
  EXPECT_THROW_IS(EnqueueIssueCreate(*s_, inc.ID, "nope", kNow), ErrIssueTrackerNotFound);
}

TEST_P(IssueTrackersTest, ResolveAndReopenFollowTheTrackersThatLinked) {
  IssueTracker a = Save(Def("team/a", "manual"));
  CreatedIncident inc = Incident();
  AddIncidentLink(*s_, inc.ID,
                  {.TrackerID = a.ID, .Provider = "github", .Repo = "team/a", .Kind = "issue", .Number = 1,
                   .URL = "https://github.com/team/a/issues/1", .ActorType = "system"},
                  kNow);
  AddIncidentLink(*s_, inc.ID,
                  {.Provider = "github", .Repo = "team/b", .Kind = "issue", .Number = 2,
                   .URL = "https://github.com/team/b/issues/2", .CreatedBy = "acct", .ActorType = "human"},
                  kNow);
  // Each change queues a job only for the tracker whose link the incident has; the member's link
  // to team/b queues nothing, and the decline reason yields "decline", not "resolve".
  s_->ResolveIncident(inc.ID, {.Reason = "declined"}, "acct", "human", kNow + 1);
  s_->ReopenIncident(inc.ID, "acct", kNow + 2);
  s_->ResolveIncident(inc.ID, {.Reason = "resolved"}, "acct", "human", kNow + 3);
  EXPECT_EQ(Jobs(inc.ID), (std::vector<std::string>{a.ID + " decline pending", a.ID + " reopen pending",
                                                    a.ID + " resolve pending"}));
}

TEST_P(IssueTrackersTest, LinksAreStoredOncePerAddress) {
  CreatedIncident inc = Incident();
  IncidentLink l{.Provider = "github", .Repo = "team/api", .Kind = "issue", .Number = 7,
                 .URL = "https://github.com/team/api/issues/7", .CreatedBy = "acct", .ActorType = "human"};
  IncidentLink first = AddIncidentLink(*s_, inc.ID, l, kNow);
  EXPECT_EQ(first.ID.size(), 24u);
  IncidentLink again = AddIncidentLink(*s_, inc.ID, l, kNow + 1);
  // The duplicate comes back as passed in: no ID and CreatedAt still 0.
  EXPECT_EQ(again.ID, "");
  EXPECT_EQ(again.CreatedAt, 0);
  EXPECT_EQ(IncidentLinks(*s_, inc.ID).size(), 1u);
  EXPECT_EQ(Events(inc.ID, "linked"), 1);

  // "t1" is not a saved tracker; AddIncidentLink stores the tracker id without looking it up.
  IncidentLink by_tracker = AddIncidentLink(
      *s_, inc.ID,
      {.TrackerID = "t1", .Provider = "github", .Repo = "team/api", .Kind = "issue", .Number = 8,
       .URL = "https://github.com/team/api/issues/8", .ActorType = "system"},
      kNow + 2);
  EXPECT_EQ(Events(inc.ID, "issue_opened"), 1);
  EXPECT_FALSE(RemoveIncidentLink(*s_, inc.ID, by_tracker.ID)) << "a tracker's link is not removable";
  EXPECT_FALSE(RemoveIncidentLink(*s_, "other", first.ID));
  EXPECT_TRUE(RemoveIncidentLink(*s_, inc.ID, first.ID));
  EXPECT_EQ(IncidentLinks(*s_, inc.ID).size(), 1u);
  // The member link is gone, and the tracker link numbered 8 is still found.
  EXPECT_EQ(TrackerIssue(*s_, inc.ID, "t1"), 8);
}

TEST_P(IssueTrackersTest, FailuresBackOffAndTheEighthIsFinal) {
  IssueTracker t = Save(Def("team/a", "manual"));
  CreatedIncident inc = Incident();
  EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  std::int64_t now = kNow;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // A zero lease is used so each round's claim does not hold the job away from the next round.
    std::vector<IssueJob> due = DueIssueJobs(*s_, now, 20, /*lease=*/0);
    ASSERT_EQ(due.size(), 1u);
    // One second before the due time nothing is claimable, which pins the exact due time.
    EXPECT_TRUE(DueIssueJobs(*s_, now - 1, 20, /*lease=*/0).empty());
    const bool final = FailIssueJob(*s_, due[0], "the call failed", now);
    EXPECT_EQ(final, i == 7);
    if (final) break;
    // 1, 2, 4 ... 64 minutes.
    EXPECT_EQ(IssueJobsDue(*s_), now + (std::int64_t{60} << i));
    now += std::int64_t{60} << i;
  }
  std::vector<IssueJob> left = IncidentIssueJobs(*s_, inc.ID);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Status, "failed");
  EXPECT_EQ(left[0].Attempts, 8);
  EXPECT_EQ(left[0].LastError, "the call failed");
  // A failed job is no longer due at all.
  EXPECT_EQ(IssueJobsDue(*s_), std::nullopt);

  EXPECT_EQ(RetryIssueJobs(*s_, inc.ID, now), 1);
  // The second retry finds no failed job left.
  EXPECT_EQ(RetryIssueJobs(*s_, inc.ID, now), 0);
  std::vector<IssueJob> due = DueIssueJobs(*s_, now, 20, /*lease=*/0);
  ASSERT_EQ(due.size(), 1u);
  // Retrying resets the attempt count along with the status.
  EXPECT_EQ(due[0].Attempts, 0);
  FinishIssueJob(*s_, due[0]);
  // IncidentIssueJobs lists only jobs not done, so a finished job drops out.
  EXPECT_TRUE(IncidentIssueJobs(*s_, inc.ID).empty());
}

TEST_P(IssueTrackersTest, DeletingATrackerDropsPendingJobsAndDeliveriesButKeepsLinks) {
  IssueTracker t = Save(Def("team/a", "manual"));
  CreatedIncident inc = Incident();
  EnqueueIssueCreate(*s_, inc.ID, t.ID, kNow);
  AddIncidentLink(*s_, inc.ID,
                  {.TrackerID = t.ID, .Provider = "github", .Repo = "team/a", .Kind = "issue", .Number = 1,
                   .URL = "https://github.com/team/a/issues/1", .ActorType = "system"},
                  kNow);
  // A delivery record exists before the delete, so the zero count below shows it was removed.
  ASSERT_TRUE(ClaimIssueWebhookDelivery(*s_, t.ID, "d1", std::string(64, '0'), kNow));
  DeleteIssueTracker(*s_, t.ID);
  EXPECT_TRUE(Jobs(inc.ID).empty());
  EXPECT_EQ(IssueWebhookDeliveries(*s_, t.ID), 0);
  EXPECT_EQ(IncidentLinks(*s_, inc.ID).size(), 1u);
  // A later resolve still owes the deleted tracker its follow-up.
  s_->ResolveIncident(inc.ID, {.Reason = "resolved"}, "acct", "human", kNow + 1);
  // The link outlives the tracker, so the resolve hook still queues a follow-up under its id.
  EXPECT_EQ(Jobs(inc.ID), std::vector<std::string>{t.ID + " resolve pending"});
}

TEST_P(IssueTrackersTest, ADeliveryIsClaimedOncePerIdentifierAndPerBody) {
  const std::string body_a(64, 'a'), body_b(64, 'b');
  EXPECT_TRUE(ClaimIssueWebhookDelivery(*s_, "t1", "d1", body_a, kNow));
  // Each tracker has two unique keys, identifier and body digest, and a repeat of either is
  // refused.
  EXPECT_FALSE(ClaimIssueWebhookDelivery(*s_, "t1", "d1", body_b, kNow)) << "same identifier";
  EXPECT_FALSE(ClaimIssueWebhookDelivery(*s_, "t1", "d2", body_a, kNow)) << "same body";
  EXPECT_TRUE(ClaimIssueWebhookDelivery(*s_, "t2", "d1", body_a, kNow)) << "another tracker";
  ReleaseIssueWebhookDelivery(*s_, "t1", "d1");
  // Releasing d1 deletes its record and with it body_a's digest, so body_a is accepted under d2.
  EXPECT_TRUE(ClaimIssueWebhookDelivery(*s_, "t1", "d2", body_a, kNow)) << "released";
  // Thirty days later the old record is purged by the next claim.
  EXPECT_TRUE(ClaimIssueWebhookDelivery(*s_, "t1", "d3", body_b, kNow + kIssueWebhookDeliveryKeepSeconds + 1));
  // At that time the cutoff is kNow + 1, so the d2 record received at kNow is purged, leaving only
  // d3.
  EXPECT_EQ(IssueWebhookDeliveries(*s_, "t1"), 1);
}

TEST_P(IssueTrackersTest, LinkedIncidentsMatchRepositoriesWithoutCase) {
  CreatedIncident a = Incident(), b = Incident();
  struct Row {
    std::string incident, repo, url;
  };
  // The "#x" suffix makes a distinct address, so incident a keeps two links differing only in repo
  // case and URL.
  const Row rows[] = {{a.ID, "Team/Api", "https://github.com/Team/Api/issues/3"},
                      {a.ID, "team/api", "https://github.com/team/api/issues/3#x"},
                      {b.ID, "team/api", "https://github.com/team/api/issues/3"}};
  std::int64_t at = kNow;
  for (const Row& r : rows) {
    AddIncidentLink(*s_, r.incident,
                    {.Provider = "github", .Repo = r.repo, .Kind = "issue", .Number = 3, .URL = r.url,
                     .ActorType = "human"},
                    at++);
  }
  // The empty name is skipped and "TEAM/api" is lowered, matching all three links; incident a is
  // reported once, before b by link age.
  std::vector<LinkedIncident> got = IncidentsLinkedTo(*s_, "github", {"", "TEAM/api"}, "issue", 3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].IncidentID, a.ID);
  EXPECT_EQ(got[1].IncidentID, b.ID);
  EXPECT_TRUE(IncidentsLinkedTo(*s_, "github", {""}, "issue", 3).empty());
  EXPECT_TRUE(IncidentsLinkedTo(*s_, "gitlab", {"team/api"}, "issue", 3).empty());
  EXPECT_TRUE(IncidentsLinkedTo(*s_, "github", {"team/api"}, "pull", 3).empty());
}

TEST_P(IssueTrackersTest, AJobThatCannotBeQueuedIsLoggedAndCountedAndTheIncidentStands) {
  IssueTracker t = Save(Def("team/a"));
  const obs::Counter failures = obs::Default().NewCounter("vigilnest_issue_job_queue_failures_total", "");
  const std::uint64_t before = failures.Value({"action", "create"});
  // Dropping the table makes the hook's queue insert fail while the incident insert itself still
  // works.
  s_->DB().Exec("DROP TABLE issue_jobs");
  vn::testing::LogCapture logs;
  CreatedIncident inc = Incident();
  EXPECT_TRUE(s_->IncidentOf(inc.ID)) << "the incident stands";
  // The failure is counted once under action "create" for the one matching tracker.
  EXPECT_EQ(failures.Value({"action", "create"}), before + 1);
  int lines = 0;
  for (const std::string& l : logs.Lines()) {
    if (l.find("issue jobs (tenant 00000000155e0001): queue create of incident " + inc.ID + " for tracker " +
               t.ID) != std::string::npos) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1);
}

// Each test runs once per database engine the suite knows.
VN_INSTANTIATE_ENGINES(IssueTrackersTest);

}  // namespace
}  // namespace vn::store
