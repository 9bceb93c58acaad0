/*
 * Tests the store's maintenance windows against the status-page code: how picks are checked on
 * create, the phases EvaluateStatus opens and closes for each occurrence, how far back it looks
 * and how many writes it makes per run, how maintenance holds back alerts, the spans
 * ComponentMaintenance reports, and a page's current, upcoming and past lists. The fixture writes
 * window, occurrence, pick and scope rows with raw SQL, so a test can set exact occurrence times
 * around T. OneOff builds input for the public create and update calls. Each TEST_P runs once for
 * each parameter that VN_INSTANTIATE_ENGINES supplies.
 */
#include <gtest/gtest.h>

#include "config/recurrence.h"
#include "store/maintenance.h"
#include "store/status_test_fixture.h"

namespace vn::store {
namespace status_maintenance_test {

// Every time in these tests is an offset from the fixture's fixed clock, so expected values can be
// written as sums like T - 91 * kDay.
constexpr std::int64_t T = kStatusNow;
// Seconds per day, used to place occurrences days before or after T.
constexpr std::int64_t kDay = 86400;

// Adds row-level helpers to StatusStoreTest. Window skips the create path so occurrences can sit
// anywhere in time. The remaining helpers read back maintenance phases and pick watermarks.
class StatusMaintenanceTest : public StatusStoreTest {
 protected:
  // A window row written straight into the store with the given
  // occurrences, scope ("" for project-wide, else "kind:target" entries)
  // and picks.
  void Window(const std::string& id, bool flagged, const std::vector<Span>& occurrences,
              const std::vector<std::string>& picks, const std::vector<std::string>& scope = {},
              const std::string& project = "web") {
    // all_project is 1 only when no scope entries are given, and status_page is 1 only when
    // flagged. filled_until is set 400 days past T, and rrule is left empty.
    Exec("INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
         "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, "
         "deleted_at, status_page) VALUES (?, ?, 'upgrade', 'db move', 'UTC', '2023-01-01T00:00', '', 60, '', '[]', "
         "?, 'acct', 1, 1, ?, NULL, ?)",
         {id, project, std::int64_t{scope.empty() ? 1 : 0}, T + 400 * kDay, std::int64_t{flagged ? 1 : 0}});
    // One occurrence row per span, stored as given with no merging, so overlapping spans stay
    // separate rows.
    for (const Span& o : occurrences) {
      Exec("INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end) VALUES (?, ?, ?, ?)",
           {id, project, o.Start, o.End});
    }
    for (const std::string& c : picks) {
      Exec("INSERT INTO maintenance_components (window_id, project, component_id) VALUES (?, ?, ?)",
           {id, project, c});
    }
    // A scope entry splits at its first colon: "rule:errors" becomes kind "rule" and target
    // "errors".
    for (const std::string& s : scope) {
      const std::size_t colon = s.find(':');
      Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES (?, ?, ?, ?)",
           {id, project, s.substr(0, colon), s.substr(colon + 1)});
    }
  }
  // Keeps only phases whose Origin is "maintenance", in the order Phases returns them. Tests index
  // into this result, so that order matters.
  std::vector<StatusPhase> MaintenancePhases(const std::string& component_id) {
    std::vector<StatusPhase> out;
    for (StatusPhase& p : Phases(component_id)) {
      if (p.Origin == "maintenance") out.push_back(std::move(p));
    }
    return out;
  }
  // The per-pick watermark that EvaluateStatus advances once occurrences up to that time have been
  // turned into phases.
  std::int64_t Synced(const std::string& window, const std::string& component) {
    return Int("SELECT synced_until FROM maintenance_components WHERE window_id = ? AND component_id = ?",
               {window, component});
  }
  // A project-wide window with a single one-hour occurrence in UTC. `flagged` sets status_page,
  // which makes the window show on pages.
  static MaintenanceInput OneOff(std::vector<std::string> components, bool flagged) {
    MaintenanceInput in;
    in.name = "upgrade";
    in.timezone = "UTC";
    in.starts_at = "2023-11-15T10:00";
    in.ends_at = "2023-11-15T11:00";
    in.scope.project = true;
    in.status_page = flagged;
    in.components = std::move(components);
    return in;
  }
};

// A refusal is a WindowFieldError that names the offending field and gives a message. The field
// name carries the index of a bad pick, as in "components[1]".
TEST_P(StatusMaintenanceTest, PicksAreCheckedAndNormalised) {
  StatusPage p = Page("acme");
  StatusComponent a = Component(p.ID, "A");
  StatusComponent b = Component(p.ID, "B");
  const struct {
    const char* name;
    std::vector<std::string> components;
    bool flagged;
    const char* field;
    std::string message;
  } refusals[] = {
      {"flag without picks", {}, true, "components", "pick at least one status page component to show the window on"},
      {"a missing second pick", {a.ID, "nope"}, false, "components[1]", "no status page component \"nope\""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    try {
      // The call must throw. Reaching the next line means the input was accepted, and the test
      // fails.
      s_->CreateMaintenanceWindow("web", OneOff(c.components, c.flagged), "acct", T);
      ADD_FAILURE() << "admitted";
    } catch (const config::WindowFieldError& e) {
      EXPECT_EQ(e.Field(), c.field);
      EXPECT_EQ(e.FieldMessage(), c.message);
    }
  }
  // The component ids are random, so the expected order is computed from them. Picks given as
  // {second, first, second} come back sorted with the duplicate dropped: {first, second}.
  const std::string first = std::min(a.ID, b.ID);
  const std::string second = std::max(a.ID, b.ID);
  MaintenanceWindow w = s_->CreateMaintenanceWindow("web", OneOff({second, first, second}, true), "acct", T);
  EXPECT_EQ(w.components, (std::vector<std::string>{first, second}));
}

// The value EvaluateStatus returns counts phase changes. It is 1 when the occurrence begins, 0
// while it runs unchanged, and 1 again when the phase closes at the occurrence's end (start +
// 3600), not at the time of the run (start + 7200). After the close the pick's watermark moves to
// that end, and the next run finds nothing to do.
TEST_P(StatusMaintenanceTest, APickedWindowBecomesAPhaseForEachOccurrence) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  MaintenanceWindow w = s_->CreateMaintenanceWindow("web", OneOff({c.ID}, true), "acct", T);
  const std::int64_t start = 1700042400;  // 2023-11-15T10:00Z
  EXPECT_EQ(s_->EvaluateStatus(start - 1), 0);
  EXPECT_EQ(s_->EvaluateStatus(start), 1);
  std::vector<StatusPhase> ph = MaintenancePhases(c.ID);
  ASSERT_EQ(ph.size(), 1U);
  // OriginRef ties a phase to one occurrence by joining the window id, "@" and the start second.
  EXPECT_EQ(ph[0].OriginRef, w.id + "@" + std::to_string(start));
  EXPECT_EQ(ph[0].State, "maintenance");
  EXPECT_EQ(ph[0].CreatedBy, "acct");
  EXPECT_FALSE(ph[0].EndedAt.has_value());
  EXPECT_EQ(StateOf(p.ID, c.ID), "maintenance");
  EXPECT_EQ(s_->EvaluateStatus(start + 60), 0);
  EXPECT_EQ(s_->EvaluateStatus(start + 7200), 1);
  EXPECT_EQ(MaintenancePhases(c.ID)[0].EndedAt, std::optional<std::int64_t>(start + 3600));
  EXPECT_EQ(Synced(w.id, c.ID), start + 3600);
  EXPECT_EQ(s_->EvaluateStatus(start + 7300), 0);
}

// Turning off status_page at start + 600 closes the open phase at that edit time, not at the
// occurrence end. The phase's OriginRef no longer begins with the window's own id.
TEST_P(StatusMaintenanceTest, UnflaggingDuringAnOccurrenceClosesItsPhaseAtTheEdit) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  MaintenanceWindow w = s_->CreateMaintenanceWindow("web", OneOff({c.ID}, true), "acct", T);
  const std::int64_t start = 1700042400;
  EXPECT_EQ(s_->EvaluateStatus(start + 60), 1);
  ASSERT_TRUE(s_->UpdateMaintenanceWindow("web", w.id, OneOff({c.ID}, false), start + 600));
  EXPECT_EQ(s_->EvaluateStatus(start + 900), 1);
  std::vector<StatusPhase> ph = MaintenancePhases(c.ID);
  ASSERT_EQ(ph.size(), 1U);
  EXPECT_EQ(ph[0].EndedAt, std::optional<std::int64_t>(start + 600));
  EXPECT_NE(ph[0].OriginRef.rfind(w.id + "@", 0), 0U);  // now the archived window's
}

// Weekly spans end at T-100d, T-93d, T-86d and so on, 15 spans in all. One more span ends at
// T-92d. Only spans ending after T-91d become phases, which gives 13, and each of them is already
// closed.
TEST_P(StatusMaintenanceTest, AfterALongStopOnlyTheLast91DaysBecomePhases) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  std::vector<Span> weekly;
  for (std::int64_t end = T - 100 * kDay; end < T; end += 7 * kDay) weekly.push_back({end - 3600, end});
  weekly.push_back({T - 92 * kDay - 3600, T - 92 * kDay});
  Window("w", true, weekly, {c.ID});
  s_->EvaluateStatus(T);
  std::int64_t expected = 0;
  for (const Span& o : weekly) expected += o.End > T - 91 * kDay ? 1 : 0;
  std::vector<StatusPhase> ph = MaintenancePhases(c.ID);
  EXPECT_EQ(static_cast<std::int64_t>(ph.size()), expected);
  for (const StatusPhase& x : ph) {
    EXPECT_TRUE(x.EndedAt.has_value());
    EXPECT_GT(*x.EndedAt, T - 91 * kDay);
  }
}

// The 300 half-hour occurrences all end before T. The first run writes 200 of them and leaves the
// watermark at the 200th occurrence's end. The second run writes the other 100, and the third
// writes nothing.
TEST_P(StatusMaintenanceTest, TheBudgetSpreadsABacklogOverRuns) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  std::vector<Span> hourly;
  for (int i = 0; i < 300; ++i) hourly.push_back({T - 400 * 3600 + i * 3600, T - 400 * 3600 + i * 3600 + 1800});
  Window("w", true, hourly, {c.ID});
  EXPECT_EQ(s_->EvaluateStatus(T), 200);
  EXPECT_EQ(Synced("w", c.ID), hourly[199].End);
  EXPECT_EQ(s_->EvaluateStatus(T + 1), 100);
  EXPECT_EQ(Synced("w", c.ID), hourly[299].End);
  EXPECT_EQ(s_->EvaluateStatus(T + 2), 0);
  // A pick's watermark never moves back.
  Exec("UPDATE maintenance_components SET synced_until = ?", {T + 10});
  // This run sees the watermark already ahead of every occurrence and leaves it at T + 10 instead
  // of lowering it to the last occurrence end.
  s_->EvaluateStatus(T + 3);
  EXPECT_EQ(Synced("w", c.ID), T + 10);
}

// When an occurrence row disappears, the phase it opened closes at the time of the run (T + 50).
// When a phase is removed by hand, it is kept as Hidden and is not opened again on the next run.
TEST_P(StatusMaintenanceTest, VanishedOccurrencesCloseAndHiddenPhasesStay) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  Window("w", true, {{T - 100, T + 100}, {T + 200, T + 300}}, {c.ID});
  EXPECT_EQ(s_->EvaluateStatus(T), 1);
  Exec("DELETE FROM maintenance_occurrences WHERE occ_start = ?", {T - 100});
  EXPECT_EQ(s_->EvaluateStatus(T + 50), 1);
  EXPECT_EQ(MaintenancePhases(c.ID)[0].EndedAt, std::optional<std::int64_t>(T + 50));

  EXPECT_EQ(s_->EvaluateStatus(T + 250), 1);
  s_->RemoveStatusPhase(p.ID, c.ID, MaintenancePhases(c.ID)[1].ID, T + 260);
  // A result of 0 shows the run did not recreate a phase for the occurrence still under way (T+200
  // to T+300) after its phase was removed.
  EXPECT_EQ(s_->EvaluateStatus(T + 270), 0);
  EXPECT_EQ(MaintenancePhases(c.ID).size(), 2U);
  EXPECT_TRUE(MaintenancePhases(c.ID)[1].Hidden);
}

// The window scoped to rule:errors ends at T-50. So alert a1, firing on errors since T-80, opens a
// phase at T-50. The rule:latency window that runs to T-20 has no effect on it.
TEST_P(StatusMaintenanceTest, AnAlertHeldByMaintenanceStartsWhenItEnded) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("errors")});
  Window("w", false, {{T - 100, T - 50}}, {}, {"rule:errors"});
  Window("other", false, {{T - 100, T - 20}}, {}, {"rule:latency"});
  Alert("a1", "firing", T - 80);
  EXPECT_EQ(s_->EvaluateStatus(T), 1);
  EXPECT_EQ(Phases(c.ID)[0].StartedAt, T - 50);
  // While the occurrence still runs it holds nothing back.
  Window("running", false, {{T - 10, T + 100}}, {}, {"rule:latency"});
  Alert("a2", "firing", T - 5, std::nullopt, std::nullopt, "latency");
  c.Bindings = {RuleBinding("errors"), RuleBinding("latency")};
  s_->UpdateStatusComponent(p.ID, c, T);
  EXPECT_EQ(s_->EvaluateStatus(T + 1), 1);
  // The latency window covers T-5, but the new phase still starts at the alert's own time.
  EXPECT_EQ(Phases(c.ID).back().StartedAt, T - 5);
}

// A component is in maintenance only where a window covers each of its bindings. A component with
// no bindings gets nothing. The flagged project-wide "shown" window, which covers 0 to 1000,
// appears in none of the results.
TEST_P(StatusMaintenanceTest, ComponentMaintenanceNeedsEveryBindingCovered) {
  StatusPage p = Page("acme");
  StatusComponent none = Component(p.ID, "None");
  StatusComponent both = Component(p.ID, "Both", {RuleBinding("errors"), RuleBinding("latency")});
  StatusComponent one = Component(p.ID, "One", {RuleBinding("errors")});
  Window("e", false, {{10, 20}, {15, 30}, {100, 200}}, {}, {"rule:errors"});
  Window("l", false, {{150, 300}}, {}, {"rule:latency"});
  Window("shown", true, {{0, 1000}}, {});
  EXPECT_TRUE(s_->ComponentMaintenance(0, 1000, none).empty());
  // The errors spans 10-20 and 15-30 merge into 10-30. The span 100-200 stays separate.
  EXPECT_EQ(s_->ComponentMaintenance(0, 1000, one), (std::vector<Span>{{10, 30}, {100, 200}}));
  // Both rules are covered only where errors 100-200 overlaps latency 150-300, which is 150-200.
  EXPECT_EQ(s_->ComponentMaintenance(0, 1000, both), (std::vector<Span>{{150, 200}}));
  // The result is clipped to the query range 12 to 160.
  EXPECT_EQ(s_->ComponentMaintenance(12, 160, one), (std::vector<Span>{{12, 30}, {100, 160}}));
}

// Current lists the flagged occurrences running at T. "hidden" is missing because it is not
// flagged. Upcoming includes a start exactly at T + 7 days ("edge") but not one second later
// ("late"). Past over [T-90d, T] holds only the occurrence that had already ended.
TEST_P(StatusMaintenanceTest, PageListsAndTheUpcomingHorizon) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API");
  Window("now", true, {{T - 10, T + 10}}, {c.ID});
  Window("edge", true, {{T + 7 * kDay, T + 7 * kDay + 60}}, {c.ID});
  Window("late", true, {{T + 7 * kDay + 1, T + 7 * kDay + 60}}, {c.ID});
  Window("past", true, {{T - 100, T - 50}}, {c.ID});
  Window("hidden", false, {{T - 10, T + 10}}, {c.ID});
  auto [current, upcoming] = s_->PageMaintenanceNow(p.ID, T, 20);
  ASSERT_EQ(current.size(), 1U);
  EXPECT_EQ(current[0].WindowID, "now");
  EXPECT_EQ(current[0].Components, (std::vector<std::string>{c.ID}));
  ASSERT_EQ(upcoming.size(), 1U);
  EXPECT_EQ(upcoming[0].WindowID, "edge");
  std::vector<PageMaintenance> past = s_->PageMaintenancePast(p.ID, T - 90 * kDay, T, 20);
  ASSERT_EQ(past.size(), 1U);
  EXPECT_EQ(past[0].WindowID, "past");
}

// Instantiates the parameterised suite through VN_INSTANTIATE_ENGINES.
VN_INSTANTIATE_ENGINES(StatusMaintenanceTest);

}  // namespace status_maintenance_test
}  // namespace vn::store
