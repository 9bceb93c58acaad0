/*
 * Tests of status phases on each engine. They check that removal deletes manual phases and hides
 * all others, and that partial edits keep the fields they leave out. They also check the range
 * rule for hand-made phases, pruning at the 400-day horizon, the overlap read, and which project a
 * phase belongs to.
 */
#include <gtest/gtest.h>

#include "store/status_test_fixture.h"

namespace vn::store {
namespace {

class StatusPhasesTest : public StatusStoreTest {};

constexpr std::int64_t kDay = 86400;

// The visible rule phase at "major" decides the state over the manual "degraded". Once the manual
// phase is deleted and the rule phase hidden, nothing visible is open and the component reads
// "operational". The deleted manual phase is then unknown. An unknown component is reported before
// its phase is looked up.
TEST_P(StatusPhasesTest, RemovingDeletesManualAndHidesOthers) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  StatusPhase manual = Manual(p.ID, c.ID, "degraded", kStatusNow - 100);
  EXPECT_EQ(manual.Origin, "manual");
  EXPECT_EQ(manual.CreatedBy, "acct");
  RawPhase("r1", c.ID, "major", "rule", "a1", kStatusNow - 50);
  EXPECT_EQ(StateOf(p.ID, c.ID), "major");
  s_->RemoveStatusPhase(p.ID, c.ID, manual.ID, kStatusNow);
  s_->RemoveStatusPhase(p.ID, c.ID, "r1", kStatusNow);
  std::vector<StatusPhase> left = Phases(c.ID);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].ID, "r1");
  EXPECT_TRUE(left[0].Hidden);
  EXPECT_EQ(StateOf(p.ID, c.ID), "operational");
  EXPECT_THROW_IS(s_->RemoveStatusPhase(p.ID, c.ID, manual.ID, kStatusNow), ErrStatusPhaseNotFound);
  EXPECT_THROW_IS(s_->RemoveStatusPhase(p.ID, "nope", "r1", kStatusNow), ErrStatusComponentNotFound);
}

// Hiding a closed rule phase sends neither time: the phase must stay closed
// where it was, or the component's history would show an outage from now on.
TEST_P(StatusPhasesTest, AnEditKeepsWhatItLeavesOut) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  RawPhase("r1", c.ID, "major", "rule", "a1", kStatusNow - 500, kStatusNow - 200);
  StatusPhase hidden = s_->UpdateStatusPhase(p.ID, c.ID, {.ID = "r1", .Hidden = true}, kStatusNow);
  EXPECT_TRUE(hidden.Hidden);
  EXPECT_EQ(hidden.State, "major");
  EXPECT_EQ(hidden.StartedAt, kStatusNow - 500);
  EXPECT_EQ(hidden.EndedAt, std::optional<std::int64_t>(kStatusNow - 200));
  EXPECT_EQ(hidden.UpdatedAt, kStatusNow);

  // An explicit null end reopens; a new end and start replace the stored.
  StatusPhaseEdit reopen{.ID = "r1", .EndedAt = std::optional<std::int64_t>()};
  EXPECT_FALSE(s_->UpdateStatusPhase(p.ID, c.ID, reopen, kStatusNow).EndedAt.has_value());
  StatusPhase moved = s_->UpdateStatusPhase(
      p.ID, c.ID, {.ID = "r1", .State = "partial", .StartedAt = kStatusNow - 400, .EndedAt = kStatusNow - 10},
      kStatusNow);
  EXPECT_EQ(moved.State, "partial");
  EXPECT_EQ(moved.StartedAt, kStatusNow - 400);
  EXPECT_EQ(moved.EndedAt, std::optional<std::int64_t>(kStatusNow - 10));
  EXPECT_THROW_IS(s_->UpdateStatusPhase(p.ID, c.ID, {.ID = "nope", .Hidden = false}, kStatusNow),
                  ErrStatusPhaseNotFound);
}

// Boundaries of StatusPhaseRange. A start exactly 400 days back is the earliest allowed. An end
// must come after the start and no later than now.
TEST_P(StatusPhasesTest, Range) {
  const std::int64_t n = kStatusNow;
  const struct {
    const char* name;
    std::int64_t start;
    std::optional<std::int64_t> end;
    bool ok;
  } cases[] = {
      {"start exactly 400 days back", n - 400 * kDay, std::nullopt, true},
      {"a second earlier", n - 400 * kDay - 1, std::nullopt, false},
      {"start in the future", n + 1, std::nullopt, false},
      {"end equal to the start", n - 10, n - 10, false},
      {"end equal to now", n - 10, n, true},
      {"end in the future", n - 10, n + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Store::StatusPhaseRange(c.start, c.end, n), c.ok);
  }
}

TEST_P(StatusPhasesTest, PruneKeepsOpenAndRecentPhases) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  // "old" ended one second before the 400-day horizon and is pruned. "edge" ends exactly on the
  // horizon and survives, because the delete uses a strict less-than. "open" has no end and is
  // kept.
  RawPhase("old", c.ID, "major", "rule", "a1", 0, kStatusNow - 400 * kDay - 1);
  RawPhase("edge", c.ID, "major", "rule", "a2", 0, kStatusNow - 400 * kDay);
  RawPhase("open", c.ID, "major", "rule", "a3", 0);
  s_->PruneStatusPhases(kStatusNow);
  std::vector<std::string> ids;
  for (const StatusPhase& ph : Phases(c.ID)) ids.push_back(ph.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"edge", "open"}));
}

// The window is [20, 200). "before" ends at 20 and so does not overlap. "touching" starts at 20
// and is in. "after" starts at 200 and is out. The hidden phase is returned like any other.
TEST_P(StatusPhasesTest, RangeReadIncludesHiddenAndOverlapping) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  RawPhase("before", c.ID, "major", "rule", "a1", 10, 20);
  RawPhase("touching", c.ID, "major", "rule", "a2", 20, 100);
  RawPhase("hidden", c.ID, "major", "rule", "a3", 150, std::nullopt, true);
  RawPhase("after", c.ID, "major", "rule", "a4", 200);
  std::vector<std::string> ids;
  for (const StatusPhase& ph : s_->StatusPhases(c.ID, 20, 200)) ids.push_back(ph.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"touching", "hidden"}));
}

// p1's alert is a live one, which the test expects in "web", and p2's alert is only in history. p3
// names an alert found nowhere, and manual and maintenance phases have no lookup, so only p1 and
// p2 get a project.
TEST_P(StatusPhasesTest, ProjectsOfPhasesAndAlerts) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  Alert("live", "firing", 10);
  Exec("INSERT INTO alert_history (id, project, rule, first_seen, resolved_at) VALUES ('old', 'api', 'x', 1, 2)");
  RawPhase("p1", c.ID, "major", "rule", "live", 1);
  RawPhase("p2", c.ID, "major", "rule", "old", 1);
  RawPhase("p3", c.ID, "major", "rule", "gone", 1);
  RawPhase("p4", c.ID, "major", "manual", "", 1);
  RawPhase("p5", c.ID, "maintenance", "maintenance", "w@1", 1);
  std::map<std::string, std::string> got = s_->PhaseProjects(Phases(c.ID));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"p1", "web"}, {"p2", "api"}}));
  EXPECT_EQ(s_->AlertProject("old"), std::optional<std::string>("api"));
  EXPECT_EQ(s_->AlertProject("gone"), std::nullopt);
}

VN_INSTANTIATE_ENGINES(StatusPhasesTest);

}  // namespace
}  // namespace vn::store
