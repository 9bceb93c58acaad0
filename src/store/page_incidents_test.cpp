/*
 * Exercises PageIncidents and PageIncidentByUUID on a page "acme" with one component A, against
 * each engine. It checks which reports a page lists, by state, close reason and age of resolution.
 * It also checks which updates each one shows, by visibility, count and byte budget.
 */
#include "store/page_incidents.h"

#include <gtest/gtest.h>

#include "store/incidents.h"
#include "store/status_test_fixture.h"

namespace vn::store {
namespace page_incidents_test {

constexpr std::int64_t T = kStatusNow;
constexpr std::int64_t kDay = 86400;

class PageIncidentsTest : public StatusStoreTest {
 protected:
  void SetUp() override {
    StatusStoreTest::SetUp();
    if (IsSkipped()) return;
    page_ = Page("acme");
    a_ = Component(page_.ID, "A");
  }
  // A published incident on A, created at `at`, with one public entry.
  std::pair<std::string, std::string> Incident(std::int64_t at, const std::string& html = "<p>x</p>") {
    // The steps go at, at + 1 and at + 2, which keeps creation, the public entry and publication
    // in that order. Publication attaches A with impact "major", which Impacts reports back.
    const std::string uuid = NewPublicUUID();
    CreatedIncident inc = s_->CreateIncident({.Project = "web", .Title = "down", .PublicUUID = uuid}, at);
    Exec("UPDATE reports SET state = 'open' WHERE id = ?", {inc.ID});
    Entry(inc.ID, html, at + 1);
    s_->SetReportStatus("web", inc.ID, true, std::vector<ReportComponent>{{a_.ID, "major"}}, at + 2);
    return {inc.ID, uuid};
  }
  void Entry(const std::string& id, const std::string& html, std::int64_t at, std::int64_t occurred = 0,
             const std::string& visibility = "public") {
    s_->AddIncidentEntry(id, {.Title = "t", .ContentHTML = html, .EntryType = "update", .CreatedBy = "acct",
                              .Visibility = visibility, .ActorType = "human", .OccurredAt = occurred},
                         at);
  }
  // Writes the resolution straight into the row. Only the reason "resolved" keeps an incident on
  // the page; "declined" takes it off, even by UUID.
  void Resolve(const std::string& id, const std::string& reason, std::int64_t at) {
    Exec("UPDATE reports SET state = 'resolved', close_reason = ?, resolved_at = ? WHERE id = ?", {reason, at, id});
  }

  StatusPage page_;
  StatusComponent a_;
};

TEST_P(PageIncidentsTest, WhichIncidentsAPageLists) {
  auto [open_id, open_uuid] = Incident(T - 100);
  auto [old_id, old_uuid] = Incident(T - 20 * kDay);
  Resolve(old_id, "resolved", T - 15 * kDay);
  auto [declined_id, declined_uuid] = Incident(T - 50);
  Resolve(declined_id, "declined", T - 40);
  // With since 14 days back, the incident resolved 15 days ago falls out and the declined one
  // never shows, which leaves the open one.
  std::vector<PageIncident> recent = PageIncidents(*s_, page_.ID, T - 14 * kDay);
  ASSERT_EQ(recent.size(), 1U);
  EXPECT_EQ(recent[0].PublicUUID, open_uuid);
  EXPECT_EQ(recent[0].Impacts, (std::map<std::string, std::string>{{a_.ID, "major"}}));
  EXPECT_EQ(PageIncidents(*s_, page_.ID, T - 90 * kDay).size(), 2U);
  EXPECT_TRUE(PageIncidentByUUID(*s_, page_.ID, old_uuid).has_value());
  EXPECT_FALSE(PageIncidentByUUID(*s_, page_.ID, declined_uuid).has_value());
  // Embeds ask with since = now: open incidents only.
  EXPECT_EQ(PageIncidents(*s_, page_.ID, T).size(), 1U);
}

TEST_P(PageIncidentsTest, UpdatesAreBoundedByCountAndBytes) {
  auto [id, uuid] = Incident(T - 1000);
  // Created at T - 500 but occurred at T - 990, so its At is T - 990 and it sorts after the first
  // entry at T - 999. The internal entry below is left out.
  Entry(id, "<p>late but early</p>", T - 500, T - 990);
  Entry(id, "<p>internal</p>", T - 400, 0, "internal");
  std::optional<PageIncident> one = PageIncidentByUUID(*s_, page_.ID, uuid);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Updates.size(), 2U);
  EXPECT_EQ(one->Updates[0].ContentHTML, "<p>x</p>");  // at T - 999
  EXPECT_EQ(one->Updates[1].At, T - 990);
  EXPECT_EQ(PageIncidents(*s_, page_.ID, 0)[0].Updates.size(), 1U);

  // Each update is 204802 bytes with its 1-byte title, and two would exceed 262144. So only the
  // newest stays, and the two older small updates are dropped as well.
  const std::string big(200 * 1024, 'a');
  for (int i = 0; i < 3; ++i) Entry(id, big + std::to_string(i), T - 300 + i);
  one = PageIncidentByUUID(*s_, page_.ID, uuid);
  ASSERT_EQ(one->Updates.size(), 1U);
  EXPECT_EQ(one->Updates[0].ContentHTML, big + "2");
  // At 307200 bytes this update alone exceeds the budget, yet as the newest it is still kept.
  Entry(id, std::string(300 * 1024, 'b'), T - 10);
  one = PageIncidentByUUID(*s_, page_.ID, uuid);
  ASSERT_EQ(one->Updates.size(), 1U);
  EXPECT_EQ(one->Updates[0].ContentHTML.size(), 300U * 1024);
}

VN_INSTANTIATE_ENGINES(PageIncidentsTest);

}  // namespace page_incidents_test
}  // namespace vn::store
