// Incidents on SQLite: what grouping adds to every alert that opens, with
// many open incidents of other rules and one of the alert's own rule, and
// reading an incident's timeline at the 500-alert cap.
//
//   build/bench/incident_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Targets: grouping a new alert (its search, link and event, measured with
// the opening transaction's commit) within 1 ms of CPU among 200 open
// incidents holding 10,000 links; a full timeline of 500 alerts within
// 50 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/incidents.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

class scratchDir {
 public:
  scratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-incident-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~scratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

void insertAlert(vn::dialect::Executor& db, const std::string& id, const std::string& rule) {
  db.Exec("INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, level, "
          "count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq, "
          "page_accounts) VALUES (?, 'web', ?, 'h', 't', ?, NULL, 'firing', 3, 1, 0, 0, 'm', ?, ?, ?, 1, NULL)",
          {id, rule, id, kNow - 60, kNow - 60, kNow - 60});
}

// 200 open incidents, each holding 50 alerts of its own rule.
std::unique_ptr<vn::store::Store> seeded(const scratchDir& dir) {
  std::shared_ptr<const vn::dialect::Dialect> d = vn::dialect::NewSqliteDialect();
  std::unique_ptr<vn::store::Store> s = vn::store::Store::OpenScope(d->OpenTenant(dir.str(), "00000000be4c0002"));
  s->DB().Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1)");
  vn::dialect::Tx tx = s->DB().Begin();
  for (int i = 0; i < 200; ++i) {
    const std::string inc = "inc" + std::to_string(i);
    tx.Exec("INSERT INTO reports (id, project, title, public_uuid, created_at, updated_at, number, started_at) "
            "VALUES (?, 'web', 't', ?, 1, 1, ?, 1)",
            {inc, inc, i + 1});
    for (int j = 0; j < 50; ++j) {
      const std::string alert = inc + "-" + std::to_string(j);
      insertAlert(tx, alert, "rule" + std::to_string(i));
      tx.Exec("INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at, "
              "project, rule, message, opened_at, grouped) VALUES (?, ?, ?, 1, '', 'system', ?, 'web', ?, 'm', ?, 1)",
              {alert, inc, alert, kNow - 60, "rule" + std::to_string(i), kNow - 60});
    }
  }
  tx.Commit();
  return s;
}

void BM_GroupNewAlert(benchmark::State& state) {
  scratchDir dir;
  std::unique_ptr<vn::store::Store> s = seeded(dir);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "new" + std::to_string(n++);
    vn::dialect::Tx tx = s->DB().Begin();
    insertAlert(tx, id, "rule7");
    vn::store::StoreTestPeer::alertOpened(*s, tx, id, kNow);
    tx.Commit();
    state.PauseTiming();
    // Keep the incident under its cap and the link count steady.
    s->DB().Exec("DELETE FROM incident_alerts WHERE alert_id = ?", {id});
    state.ResumeTiming();
  }
  s->Close();
}
BENCHMARK(BM_GroupNewAlert)->Unit(benchmark::kMicrosecond);

void BM_TimelineAtTheCap(benchmark::State& state) {
  scratchDir dir;
  std::unique_ptr<vn::store::Store> s = seeded(dir);
  vn::store::NewIncident in;
  in.Title = "big";  // team-wide: the project already holds its 200 reports
  in.PublicUUID = vn::store::NewPublicUUID();
  vn::store::CreatedIncident big = s->CreateIncident(in, kNow);
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    ids.push_back("big" + std::to_string(i));
    insertAlert(s->DB(), ids.back(), "other");
  }
  for (std::size_t i = 0; i < ids.size(); i += 50) {
    s->AttachIncidentAlerts(big.ID, std::vector<std::string>(ids.begin() + i, ids.begin() + i + 50), false, "a",
                            "human", kNow);
  }
  for (auto _ : state) {
    std::vector<vn::store::TimelineItem> items = s->IncidentTimeline(big.ID, s->IncidentEntries(big.ID));
    benchmark::DoNotOptimize(items);
  }
  s->Close();
}
BENCHMARK(BM_TimelineAtTheCap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
