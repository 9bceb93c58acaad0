// The reads of lists across a team's projects (and of the projects they
// cover), of alert history and of the incident list run on the store's
// readers: each proceeds while a write transaction holds the store's own
// connection, and answers what was committed (both engines).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/oncall.h"
#include "dialect/database.h"
#include "dialect/read_scope.h"
#include "store/alerts.h"
#include "store/integration_config.h"
#include "store/oncall.h"
#include "store/projects.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/beside_writer.h"
#include "testing/engines.h"

namespace vn::store {
namespace long_reads_test {

// Fixed clock for every row and read. The log line at kNow - 10 is the value the "oldest kept
// line" case expects, and the phase and history rows are placed relative to it.
constexpr std::int64_t kNow = 1'700'000'000;

// What SetUp made that the reads name.
struct Made {
  // ID returned by CreateOnCallSchedule. The "who is on call" case passes it to ResolveOnCall,
  // because the schedule can only be named by this value.
  std::string schedule;
  // Component as CreateStatusComponent returned it. Its ID keys the phase read, and the component
  // history case copies it to add a binding.
  StatusComponent component;
};

// Runs once per engine through VN_INSTANTIATE_ENGINES at the end of the file. Each read case
// reuses the same data made in SetUp.
class LongReadsTest : public OpenStoreTest {
 protected:
  LongReadsTest() : OpenStoreTest("00000000001e5d5a") {}

  void SetUp() override {
    OpenStoreTest::SetUp();
    // On a skipped engine no rows are made, and the test body is expected not to run.
    if (IsSkipped()) return;
    // Two projects, so that the reads spanning projects (projects, sources, secret findings, phase
    // projects) each have to see more than one.
    s_->CreateProject("p", kNow);
    s_->CreateProject("q", kNow);
    s_->CreateSource("p", "api", true, kNow);
    s_->CreateSource("q", "db", false, kNow);
    // Written straight into the table. Its created_at of kNow - 10 is the answer OldestLogLine
    // must give for p/api.
    s_->DB().Exec(
        "INSERT INTO logs (project, source, level, message, created_at, env, host) VALUES ('p', 'api', 200, "
        "'hello', ?, '', '')",
        {kNow - 10});
    s_->DB().Exec(
        "INSERT INTO secret_findings (project, source, pattern, first_seen, last_seen, count) "
        "VALUES ('p', 'api', 'aws', ?, ?, 1)",
        {kNow, kNow});
    // One layer with a single participant, started a minute before kNow with a day-long shift, so
    // the only answer at kNow is acc1.
    config::OnCallSchedule rota;
    rota.name = "rota";
    config::OnCallLayer layer;
    layer.participants = {"acc1"};
    layer.rotation_start = kNow - 60;
    layer.shift_minutes = 1440;
    rota.layers = {layer};
    made_.schedule = s_->CreateOnCallSchedule("p", rota, kNow);
    s_->CreateIntegration("p", "webhook", "hook", {"https://a.example.com/h", "", "", "", ""}, "", kNow);
    // The incident list answers "db down@p", so the read must also join in the incident's
    // projects.
    s_->CreateIncident({.Project = "p", .Title = "db down", .PublicUUID = "9b2e4c55-6a61-4f0e-8d0a-3c1f5e2d7b10"},
                       kNow);
    // Alert a1 in project p, firing. OpenAndRecentAlerts lists it, and the live phase ph1 refers
    // to it.
    s_->DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
        "escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq) "
        "VALUES ('a1', 'p', 'errors', 'h', 'db <*> down', 'h', 'firing', 3, 1, 0, 0, 'db 1 down', ?, ?, ?, 9)",
        {kNow - 100, kNow, kNow});
    StatusPage page;
    page.Slug = "status";
    page.Title = "Status";
    page.Visibility = "public";
    page.Timezone = "UTC";
    const std::string page_id = s_->CreateStatusPage(page, kNow).ID;
    StatusComponent api;
    api.Name = "api";
    made_.component = s_->CreateStatusComponent(page_id, api, kNow);
    StatusPhase down;
    down.State = "major";
    down.StartedAt = kNow - 3600;
    down.EndedAt = kNow - 1800;
    // This phase runs from kNow - 3600 to kNow - 1800, inside the day from kNow - 86400 to kNow
    // that the component history case reads, hence phases=1.
    s_->AddStatusPhase(page_id, made_.component.ID, down, kNow);
    // Archived alert h1 belongs to q, not p. The phase ph2 points at it, so PhaseProjects must
    // look in alert_history as well as alerts to answer ph2=q.
    s_->DB().Exec(
        "INSERT INTO alert_history (id, project, rule, first_seen, acked_at, resolved_at) "
        "VALUES ('h1', 'q', 'errors', ?, NULL, ?)",
        {kNow - 90 * 86400, kNow - 89 * 86400});
  }

  Made made_;
};

// One read and what it answers over the data of SetUp, summed up as text.
struct ReadCase {
  // Shown through SCOPED_TRACE, so a failure names its case.
  const char* name;
  // Whether the read opens its snapshot itself; the others run on a reader
  // inside the snapshot of the request that lists them.
  bool own_snapshot;
  // Takes Made so that a case can reach IDs that only exist after SetUp.
  std::function<std::string(Store&, const Made& made)> read;
  std::string want;
};

// Comma-separated, with no trailing separator: {"a","b"} gives "a,b" and an empty list gives "".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

const std::vector<ReadCase>& readCases() {
  // Built once on first call and shared by every engine's run.
  static const std::vector<ReadCase> cases = {
      {"projects", false,
       [](Store& s, const Made&) {
         std::vector<std::string> names;
         for (const ProjectInfo& p : s.ListProjects(10, "").Projects) names.push_back(p.Name);
         // Appends " q exists" only when ProjectExists answers true, so one want checks both
         // reads.
         return join(names) + (s.ProjectExists("q") ? " q exists" : "");
       },
       "p,q q exists"},
      {"sources", false,
       [](Store& s, const Made&) {
         std::vector<std::string> names;
         for (const char* p : {"p", "q"}) {
           for (const SourceInfo& i : s.ListSources(p)) names.push_back(std::string(p) + "/" + i.Name);
         }
         return join(names);
       },
       "p/api,q/db"},
      {"open findings by source", false,
       [](Store& s, const Made&) {
         std::vector<std::string> out;
         for (const auto& [source, n] : s.OpenSecretFindingsBySource("p")) out.push_back(source + "=" + std::to_string(n));
         return join(out);
       },
       "api=1"},
      {"oldest kept line", false,
       [](Store& s, const Made&) { return std::to_string(s.OldestLogLine("p", "api").value_or(0)); },
       std::to_string(kNow - 10)},
      {"on-call schedules", false,
       [](Store& s, const Made&) {
         std::vector<std::string> names;
         for (const OnCallScheduleInfo& i : s.ListOnCallSchedules("p")) names.push_back(i.name);
         return join(names);
       },
       "rota"},
      {"who is on call", false,
       [](Store& s, const Made& made) {
         return s.ResolveOnCall("p", made.schedule, kNow).value_or(OnCallStatus{}).AccountID;
       },
       "acc1"},
      {"integrations", false,
       [](Store& s, const Made&) {
         std::vector<std::string> names;
         for (const Integration& i : s.ListIntegrations("p")) names.push_back(i.Name);
         // Expects no pending endpoint pointer reviews for p, so the size must be 0.
         return join(names) + " reviews=" + std::to_string(s.EndpointPointerReviews("p").size());
       },
       "hook reviews=0"},
      {"incidents", false,
       [](Store& s, const Made&) {
         std::vector<std::string> out;
         for (const IncidentListItem& i : s.ListIncidents("", false, 0, 10, std::nullopt)) {
           out.push_back(i.Report.Title + "@" + join(i.Projects));
         }
         // Alert is called twice, and a missing a1 prints "none", which would fail the comparison.
         return join(out) + " alert=" + (s.Alert("a1") ? s.Alert("a1")->State : "none");
       },
       "db down@p alert=firing"},
      {"secret findings", false,
       [](Store& s, const Made&) {
         std::vector<std::string> out;
         for (const SecretFinding& f : s.SecretFindings({"p", "q"})) out.push_back(f.Project + "/" + f.Pattern);
         return join(out);
       },
       "p/aws"},
      {"component history", false,
       [](Store& s, const Made& made) {
         StatusComponent bound = made.component;
         // Only this copy carries a binding to rule "errors" in p, and only ComponentMaintenance
         // sees it. With no maintenance windows made, it must count 0.
         bound.Bindings = {{"p", "rule", "errors", "major"}};
         return "phases=" + std::to_string(s.StatusPhases(made.component.ID, kNow - 86400, kNow).size()) +
                " maintenance=" + std::to_string(s.ComponentMaintenance(kNow - 86400, kNow, bound).size());
       },
       "phases=1 maintenance=0"},
      {"open and recent alerts", true,
       [](Store& s, const Made&) {
         std::vector<std::string> ids;
         for (const RecentAlert& a : s.OpenAndRecentAlerts("", 0, 10)) ids.push_back(a.Alert.ID);
         return join(ids);
       },
       "a1"},
      {"projects of alert phases", true,
       [](Store& s, const Made&) {
         StatusPhase live;
         live.ID = "ph1";
         live.Origin = "rule";
         live.OriginRef = "a1";
         // Same origin as live; only the ID and OriginRef differ, so the two phases differ only by
         // where their alert lives.
         StatusPhase archived = live;
         archived.ID = "ph2";
         archived.OriginRef = "h1";
         std::vector<std::string> out;
         for (const auto& [phase, project] : s.PhaseProjects({live, archived})) out.push_back(phase + "=" + project);
         return join(out);
       },
       "ph1=p,ph2=q"},
  };
  return cases;
}

// Each case runs inside ReadsBesideAWriter while a seq update plays the writer. The helper reports
// whether the read finished without waiting for the store's connection.
TEST_P(LongReadsTest, ReadsProceedWhileAWriterHoldsTheStoresConnection) {
  for (const ReadCase& c : readCases()) {
    SCOPED_TRACE(c.name);
    std::string got;
    const bool beside = vn::testing::ReadsBesideAWriter(
        s_->DB(),
        [&] {
          // These reads open their own snapshot and are called bare; the others get one from
          // ReadScope, like the request that lists them.
          if (c.own_snapshot) {
            got = c.read(*s_, made_);
          } else {
            // The scope lasts to the end of this block, so the read runs entirely inside it.
            dialect::ReadScope snapshot(s_->DB());
            got = c.read(*s_, made_);
          }
        },
        "UPDATE seq SET value = value + 1 WHERE id = 1");
    EXPECT_TRUE(beside) << "the read waited for the writer's connection";
    EXPECT_EQ(got, c.want);
    // Outside a snapshot the same read answers the same.
    EXPECT_EQ(c.read(*s_, made_), c.want);
  }
}

// Registers the fixture for each engine that testing/engines provides.
VN_INSTANTIATE_ENGINES(LongReadsTest);

}  // namespace long_reads_test
}  // namespace vn::store
