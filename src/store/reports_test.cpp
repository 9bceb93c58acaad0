/*
 * Checks the report operations on each storage engine through the maintenance fixture: sanitised
 * titles, project scoping, numbering, listing order, password updates, identifier rotation,
 * deletion that retires numbers, public entry order, thrown storage failures and the per-project
 * cap. Create and Entry insert a report or an entry with fixed defaults, and every report gets a
 * fresh public identifier.
 */
#include "store/reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/incidents.h"
#include "store/maintenance_test_fixture.h"
#include "store/quota_error.h"
#include "testing/errors.h"
#include "testing/refuse_update.h"

namespace vn::store {
namespace reports_test {

using vn::testing::ErrorText;

constexpr std::int64_t kNow = kMaintNow;

class ReportStoreTest : public MaintenanceStoreTest {
 protected:
  std::string Create(const std::string& title = "t", const std::string& project = "web", std::int64_t now = kNow,
                     const std::string& hash = "") {
    NewReport in;
    in.Project = project;
    in.Title = title;
    in.PublicUUID = NewPublicUUID();
    in.PasswordHash = hash;
    in.CreatedBy = "acct";
    return CreateReport(*store_, in, now);
  }
  std::string Entry(const std::string& report, const std::string& visibility, std::int64_t occurred,
                    const std::string& title) {
    NewIncidentEntry e;
    e.Title = title;
    e.ContentMD = "md";
    e.ContentHTML = "<p>" + title + "</p>";
    e.EntryType = "update";
    e.Visibility = visibility;
    e.ActorType = "human";
    e.OccurredAt = occurred;
    return store_->AddIncidentEntry(report, e, kNow);
  }
};

TEST_P(ReportStoreTest, CreatedUnnumberedThenNumberedAndReadByProject) {
  // Tags are stripped while the ampersand and apostrophe become character references.
  const std::string id = Create("A & B <b>bold</b> it's");
  std::optional<IncidentReport> r = GetReport(*store_, "web", id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Title, "A &amp; B bold it&#39;s");
  EXPECT_EQ(r->Project, "web");
  EXPECT_EQ(r->PublicUUID.size(), 36u);
  EXPECT_FALSE(r->PasswordProtected);
  // Creation leaves the number at 0; only NumberIncident assigns one.
  EXPECT_EQ(Int("SELECT number FROM reports WHERE id = ?", {id}), 0);
  EXPECT_EQ(GetReport(*store_, "api", id), std::nullopt);

  // An already escaped reference is not escaped twice.
  EXPECT_EQ(GetReport(*store_, "web", Create("x &amp; y"))->Title, "x &amp; y");

  // With nothing numbered and no mark, the first number is 1 + 0.
  EXPECT_EQ(NumberIncident(*store_, id, kNow), 1);
  EXPECT_EQ(NumberIncident(*store_, id, kNow), 1) << "a numbered report keeps its number";
  EXPECT_THROW_IS(NumberIncident(*store_, "nope", kNow), ErrIncidentNotFound);
  EXPECT_EQ(store_->IncidentOf(id)->Fields.State, "open");
}

TEST_P(ReportStoreTest, ListsNewestFirst) {
  const std::string a = Create("a", "web", kNow);
  const std::string b = Create("b", "web", kNow + 5);
  Create("c", "api", kNow + 9);
  std::vector<IncidentReport> list = ListReports(*store_, "web");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b);
  EXPECT_EQ(list[1].ID, a);
}

TEST_P(ReportStoreTest, UpdateKeepsOrClearsThePassword) {
  // The hash is set at creation. Nullopt keeps it, an empty string clears it, and another project
  // updates nothing.
  const std::string id = Create("t", "web", kNow, "$2b$hash");
  EXPECT_TRUE(GetReport(*store_, "web", id)->PasswordProtected);
  EXPECT_TRUE(UpdateReport(*store_, "web", id, "new <i>t</i>", "", std::nullopt, kNow + 1));
  std::optional<IncidentReport> r = GetReport(*store_, "web", id);
  EXPECT_TRUE(r->PasswordProtected);
  EXPECT_EQ(r->Title, "new t");
  EXPECT_EQ(r->UpdatedAt, kNow + 1);
  // The public read returns the stored hash as given, while the JSON record only flags it.
  EXPECT_EQ(ReportByUUID(*store_, r->PublicUUID)->PasswordHash, "$2b$hash");
  EXPECT_TRUE(UpdateReport(*store_, "web", id, "t", "", std::string(), kNow + 2));
  EXPECT_FALSE(GetReport(*store_, "web", id)->PasswordProtected);
  EXPECT_FALSE(UpdateReport(*store_, "api", id, "t", "", std::nullopt, kNow + 3));
}

TEST_P(ReportStoreTest, RotationRetiresTheOldIdentifier) {
  const std::string id = Create();
  const std::string old = GetReport(*store_, "web", id)->PublicUUID;
  const std::string fresh = NewPublicUUID();
  // Rotation is scoped by project, so the wrong project changes nothing and the old identifier is
  // still the one returned next.
  EXPECT_EQ(RotateReportUUID(*store_, "api", id, fresh, kNow), std::nullopt);
  EXPECT_EQ(RotateReportUUID(*store_, "web", id, fresh, kNow + 1), old);
  // After rotation the old identifier finds nothing.
  EXPECT_EQ(ReportByUUID(*store_, old), std::nullopt);
  ASSERT_TRUE(ReportByUUID(*store_, fresh));
  EXPECT_EQ(ReportByUUID(*store_, fresh)->ID, id);
}

TEST_P(ReportStoreTest, DeleteTakesEverythingAndNeverGivesTheNumberAgain) {
  // first takes 1 and top takes 2. Deleting top raises the mark to 2, so although the largest
  // remaining number is 1, the next report gets 3.
  const std::string first = Create();
  NumberIncident(*store_, first, kNow);
  const std::string top = Create();
  EXPECT_EQ(NumberIncident(*store_, top, kNow), 2);
  Entry(top, "public", 0, "e");
  Exec("INSERT INTO report_components (project, report_id, component_id, impact) VALUES ('web', ?, 'c', 'major')",
       {top});
  const std::string uuid = GetReport(*store_, "web", top)->PublicUUID;
  // The wrong project deletes nothing; the dependent rows are still there for the checks that
  // follow.
  EXPECT_EQ(DeleteReport(*store_, "api", top), std::nullopt);
  EXPECT_EQ(DeleteReport(*store_, "web", top), uuid);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM report_entries WHERE report_id = ?", {top}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM report_components WHERE report_id = ?", {top}), 0);
  EXPECT_EQ(GetReport(*store_, "web", top), std::nullopt);
  // A second delete of the same id finds no row.
  EXPECT_EQ(DeleteReport(*store_, "web", top), std::nullopt);
  EXPECT_EQ(NumberIncident(*store_, Create(), kNow), 3);
}

TEST_P(ReportStoreTest, PublicEntriesLeaveInternalOnesOutInOccurrenceOrder) {
  const std::string id = Create();
  Entry(id, "public", 0, "now");               // created at kNow
  Entry(id, "internal", 0, "secret");
  Entry(id, "public", kNow - 100, "earlier");  // happened before
  // The internal entry is left out. 'earlier' sorts by its occurrence, before 'now', which sorts
  // by its creation.
  std::vector<PublicEntry> entries = PublicEntries(*store_, id);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Title, "earlier");
  EXPECT_EQ(entries[1].Title, "now");
  EXPECT_EQ(entries[1].ContentHTML, "<p>now</p>");
}

TEST_P(ReportStoreTest, AStorageFailureIsThrownNotTakenForAMissingReport) {
  const std::string id = Create();
  const std::string uuid = GetReport(*store_, "web", id)->PublicUUID;
  // With the reports table hidden, each read must throw something rather than answer an empty
  // result.
  Exec(vn::testing::HideTableSQL("reports"));
  EXPECT_NE(ErrorText([&] { (void)GetReport(*store_, "web", id); }), "<no error>");
  EXPECT_NE(ErrorText([&] { (void)ReportByUUID(*store_, uuid); }), "<no error>");
  EXPECT_NE(ErrorText([&] { (void)RotateReportUUID(*store_, "web", id, NewPublicUUID(), kNow); }), "<no error>");
  Exec(vn::testing::RestoreTableSQL("reports"));
  // Restoring the table makes the same report readable again.
  EXPECT_EQ(GetReport(*store_, "web", id)->ID, id);
}

// Two hundred reports fit. The 201st must throw a QuotaError naming the limit, with a message that
// gives both the cap and the current count.
TEST_P(ReportStoreTest, ProjectCapCountsEveryReport) {
  for (int i = 0; i < 200; ++i) Create();
  try {
    Create();
    ADD_FAILURE() << "the 201st report was stored";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_reports_per_project");
    EXPECT_EQ(std::string(e.Message()), "a project may hold at most 200 reports and 200 exist");
  }
}

VN_INSTANTIATE_ENGINES(ReportStoreTest);

}  // namespace reports_test
}  // namespace vn::store
