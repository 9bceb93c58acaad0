/*
 * Tests, on each engine, of how incident reports become "report" phases on status components. They
 * cover publishing with a per-component impact, and ends taken from resolved stages or from the
 * report's own resolution. They cover withdrawal by view password, flag, triage or the lack of a
 * public entry, in-place edits, hidden phases, and entry edits or deletions that resync at once.
 * The fixture gives every test a page with components A and B, plus helpers to create an open
 * incident, add entries, publish, and collect report phases by component name.
 */
#include <gtest/gtest.h>

#include "store/incidents.h"
#include "store/reports.h"
#include "store/status_test_fixture.h"

namespace vn::store {
namespace status_reports_test {

constexpr std::int64_t T = kStatusNow;

class StatusReportsTest : public StatusStoreTest {
 protected:
  void SetUp() override {
    StatusStoreTest::SetUp();
    // Stops when the base setup skipped the test, so no rows are created for a test that will not
    // run.
    if (IsSkipped()) return;
    page_ = Page("acme");
    a_ = Component(page_.ID, "A");
    b_ = Component(page_.ID, "B");
  }
  // An accepted incident of "web" created at T with one public entry.
  std::string Incident() {
    CreatedIncident inc = s_->CreateIncident({.Project = "web", .Title = "down", .PublicUUID = NewPublicUUID(),
                                             .CreatedBy = "acct"},
                                            T);
    Exec("UPDATE reports SET state = 'open' WHERE id = ?", {inc.ID});
    Entry(inc.ID, "public", "", T + 10);
    return inc.ID;
  }
  std::string Entry(const std::string& report, const std::string& visibility, const std::string& stage,
                    std::int64_t at, const std::string& type = "update") {
    return s_->AddIncidentEntry(report, {.Title = "t", .ContentMD = "m", .ContentHTML = "<p>m</p>", .EntryType = type,
                                         .CreatedBy = "acct", .Visibility = visibility, .ActorType = "human",
                                         .Stage = stage},
                                at);
  }
  // Passes the flag on and always passes the list, so an empty list clears every link.
  bool Publish(const std::string& report, std::vector<ReportComponent> components, std::int64_t now) {
    return s_->SetReportStatus("web", report, true, components, now);
  }
  // Keeps at most one report phase per component, keyed by name, and hidden ones are included.
  std::map<std::string, StatusPhase> ReportPhases() {
    std::map<std::string, StatusPhase> out;
    for (const StatusComponent* c : {&a_, &b_}) {
      for (StatusPhase& p : Phases(c->ID)) {
        if (p.Origin == "report") out[c->Name] = std::move(p);
      }
    }
    return out;
  }

  StatusPage page_;
  StatusComponent a_;
  StatusComponent b_;
};

// Phases start at the report's creation T, although publishing came an hour later. They stay open
// while the report is unresolved, and a declined resolution deletes them.
TEST_P(StatusReportsTest, PublishingGivesBackdatedPhasesAndDecliningDeletesThem) {
  const std::string id = Incident();
  ASSERT_TRUE(Publish(id, {{a_.ID, "major"}, {b_.ID, "partial"}}, T + 3600));
  std::map<std::string, StatusPhase> ph = ReportPhases();
  ASSERT_EQ(ph.size(), 2U);
  EXPECT_EQ(ph["A"].State, "major");
  EXPECT_EQ(ph["B"].State, "partial");
  EXPECT_EQ(ph["A"].StartedAt, T);
  EXPECT_EQ(ph["B"].StartedAt, T);
  EXPECT_EQ(ph["A"].OriginRef, id);
  EXPECT_FALSE(ph["A"].EndedAt.has_value());
  EXPECT_EQ(StateOf(page_.ID, a_.ID), "major");

  s_->ResolveIncident(id, Resolution{.Reason = "declined"}, "acct", "human", T + 4000);
  EXPECT_TRUE(ReportPhases().empty());
}

// A resolution entry counts as resolved at its writing time, T+100, not at its OccurredAt of T+50.
// Once the report is closed as resolved at T+90, the earlier time is used.
TEST_P(StatusReportsTest, AResolutionEntryEndsThePhasesAtItsWriting) {
  const std::string id = Incident();
  Publish(id, {{a_.ID, "major"}}, T + 20);
  s_->AddIncidentEntry(id, {.Title = "fixed", .ContentHTML = "x", .EntryType = "resolution", .CreatedBy = "acct",
                            .Visibility = "public", .ActorType = "human", .OccurredAt = T + 50},
                       T + 100);
  EXPECT_EQ(ReportPhases()["A"].EndedAt, std::optional<std::int64_t>(T + 100));
  // The incident resolved earlier than the entry was written: its time wins.
  Exec("UPDATE reports SET state = 'resolved', close_reason = 'resolved', resolved_at = ? WHERE id = ?", {T + 90, id});
  s_->SyncReportPhases("web", id, T + 200);
  EXPECT_EQ(ReportPhases()["A"].EndedAt, std::optional<std::int64_t>(T + 90));
}

// Internal entries count for the stage too. The run that began at T+50 gives the end, because
// entries with an empty stage do not break it.
TEST_P(StatusReportsTest, TheLastRunOfResolvedGivesTheEnd) {
  const std::string id = Incident();
  Publish(id, {{a_.ID, "major"}}, T + 20);
  Entry(id, "internal", "resolved", T + 30);
  Entry(id, "internal", "monitoring", T + 40);
  Entry(id, "internal", "", T + 45);
  Entry(id, "internal", "resolved", T + 50);
  Entry(id, "internal", "", T + 55);
  Entry(id, "internal", "resolved", T + 60);
  EXPECT_EQ(ReportPhases()["A"].EndedAt, std::optional<std::int64_t>(T + 50));
  std::optional<ReportStatus> st = s_->ReportStatusOf("web", id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Stage, "resolved");
  EXPECT_EQ(st->ResolvedAt, T + 50);
  // A reopening stage clears the end again.
  Entry(id, "internal", "investigating", T + 70);
  EXPECT_FALSE(ReportPhases()["A"].EndedAt.has_value());
}

TEST_P(StatusReportsTest, WithdrawalsAndEdits) {
  const std::string id = Incident();
  Publish(id, {{a_.ID, "major"}, {b_.ID, "partial"}}, T + 20);
  const std::string a_phase = ReportPhases()["A"].ID;

  // A view password withdraws; clearing it brings new phases.
  ASSERT_TRUE(UpdateReport(*s_, "web", id, "down", "", std::string("hash"), T + 30));
  EXPECT_TRUE(ReportPhases().empty());
  ASSERT_TRUE(UpdateReport(*s_, "web", id, "down", "", std::string(""), T + 40));
  ASSERT_EQ(ReportPhases().size(), 2U);
  // The new phase has a new ID because the withdrawal deleted the old one.
  EXPECT_NE(ReportPhases()["A"].ID, a_phase);

  // B's impact changes in place; then B leaves and only its phase goes.
  const std::string b_phase = ReportPhases()["B"].ID;
  Publish(id, {{a_.ID, "major"}, {b_.ID, "major"}}, T + 50);
  EXPECT_EQ(ReportPhases()["B"].ID, b_phase);
  EXPECT_EQ(ReportPhases()["B"].State, "major");
  Publish(id, {{a_.ID, "major"}}, T + 60);
  EXPECT_EQ(ReportPhases().count("B"), 0U);

  // A removed (hidden) phase stays hidden; no visible twin appears.
  s_->RemoveStatusPhase(page_.ID, a_.ID, ReportPhases()["A"].ID, T + 70);
  s_->SyncReportPhases("web", id, T + 80);
  EXPECT_EQ(Phases(a_.ID).size(), 1U);
  EXPECT_TRUE(ReportPhases()["A"].Hidden);
  // UpdatedAt at T+80 shows that the sync touched the hidden phase rather than skipping it.
  EXPECT_EQ(ReportPhases()["A"].UpdatedAt, T + 80);

  // An empty list (not a missing one) removes everything.
  Publish(id, {}, T + 90);
  EXPECT_TRUE(ReportPhases().empty());
  EXPECT_TRUE(s_->ReportStatusOf("web", id)->Components.empty());
}

// An entry's stage and visibility decide the phases: editing or deleting
// one brings them in line at once, not at the report's next change.
TEST_P(StatusReportsTest, EditedAndDeletedEntriesBringThePhasesInLine) {
  const std::string id = Incident();
  const std::string only_public = s_->IncidentEntries(id).front().ID;
  Publish(id, {{a_.ID, "major"}}, T + 20);
  const std::string resolved = Entry(id, "internal", "resolved", T + 30);
  EXPECT_EQ(ReportPhases()["A"].EndedAt, std::optional<std::int64_t>(T + 30));

  // The resolving stage taken back: the phase is open again.
  ASSERT_TRUE(s_->UpdateIncidentEntry(id, resolved,
                                      {.Title = "t", .ContentMD = "m", .ContentHTML = "<p>m</p>",
                                       .EntryType = "update", .Stage = "monitoring"},
                                      std::nullopt, std::nullopt, T + 40));
  EXPECT_FALSE(ReportPhases()["A"].EndedAt.has_value());

  // The only public entry made internal, then the report public again
  // and its public entry deleted: no public entry, no phases.
  ASSERT_TRUE(s_->UpdateIncidentEntry(id, only_public,
                                      {.Title = "t", .ContentMD = "m", .ContentHTML = "<p>m</p>", .EntryType = "update"},
                                      std::string("internal"), std::nullopt, T + 50));
  EXPECT_TRUE(ReportPhases().empty());
  const std::string again = Entry(id, "public", "", T + 60);
  EXPECT_EQ(ReportPhases().size(), 1U);
  ASSERT_TRUE(s_->DeleteIncidentEntry(id, again, T + 70));
  EXPECT_TRUE(ReportPhases().empty());
  EXPECT_FALSE(s_->DeleteIncidentEntry(id, again, T + 80));
}

// Each of the three reports fails one condition of publication while the others hold: no public
// entry, triage state, and the flag off.
TEST_P(StatusReportsTest, UnpublishableReportsGetNoPhases) {
  // No public entry.
  CreatedIncident quiet = s_->CreateIncident({.Project = "web", .Title = "q", .PublicUUID = NewPublicUUID()}, T);
  Exec("UPDATE reports SET state = 'open' WHERE id = ?", {quiet.ID});
  Entry(quiet.ID, "internal", "", T + 1);
  Publish(quiet.ID, {{a_.ID, "major"}}, T + 2);
  EXPECT_TRUE(ReportPhases().empty());
  // In triage.
  const std::string triage = Incident();
  Exec("UPDATE reports SET state = 'triage' WHERE id = ?", {triage});
  Publish(triage, {{a_.ID, "major"}}, T + 3);
  EXPECT_TRUE(ReportPhases().empty());
  // Flag off.
  const std::string off = Incident();
  // Components are linked but the flag is off, so the links alone give no phases.
  s_->SetReportStatus("web", off, false, std::vector<ReportComponent>{{a_.ID, "major"}}, T + 4);
  EXPECT_TRUE(ReportPhases().empty());
}

// A fresh incident has the flag off, no links and an empty stage. An unknown component rejects the
// whole publication before any write. Another project's report, or an unknown entry, gives false.
// Syncing a report deleted behind the store's back clears both its phases and its links.
TEST_P(StatusReportsTest, StatusesAndRefusals) {
  const std::string id = Incident();
  std::map<std::string, ReportStatus> all = s_->ReportStatuses("web");
  ASSERT_EQ(all.count(id), 1U);
  EXPECT_FALSE(all[id].StatusPage);
  EXPECT_TRUE(all[id].Components.empty());
  EXPECT_EQ(all[id].Stage, "");
  EXPECT_THROW_IS(Publish(id, {{a_.ID, "major"}, {"nope", "major"}}, T), ErrUnknownComponent);
  EXPECT_TRUE(s_->ReportStatusOf("web", id)->Components.empty());
  EXPECT_FALSE(s_->ReportStatusOf("web", id)->StatusPage);
  EXPECT_FALSE(s_->SetReportStatus("api", id, true, std::nullopt, T));
  EXPECT_FALSE(s_->SetReportEntryStage("web", id, "nope", "identified", T));
  // A report that is gone forgets its rows.
  Publish(id, {{a_.ID, "major"}}, T);
  Exec("DELETE FROM reports WHERE id = ?", {id});
  s_->SyncReportPhases("web", id, T + 1);
  EXPECT_TRUE(ReportPhases().empty());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM report_components"), 0);
}

VN_INSTANTIATE_ENGINES(StatusReportsTest);

}  // namespace status_reports_test
}  // namespace vn::store
