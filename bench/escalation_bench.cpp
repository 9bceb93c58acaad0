// One escalation tick on SQLite over 500 rules (5 projects of 100) and 5,000
// firing alerts (10 per rule). Half the rules re-notify every 5 minutes, the
// other half walk a two-level ladder (5 and 15 minutes, accounts paged);
// all auto-resolve after an hour of quiet. Every alert opened 20 minutes
// before the tick and was seen at it.
//   BM_TickEverythingDue   every alert is due: 250 re-notification
//                          transactions over 2,500 alerts and 2,500 ladder
//                          pages, one transaction each (the worst case).
//   BM_TickNothingDue      the same store right after such a tick: every
//                          rule is read, gated and looked over, nothing
//                          changes (what the 30-second loop pays almost
//                          always).
//
//   build/bench/escalation_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/rule.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr int kProjects = 5;
constexpr int kRulesPerProject = 100;
constexpr int kAlertsPerRule = 10;
constexpr std::int64_t kAlerts = std::int64_t{kProjects} * kRulesPerProject * kAlertsPerRule;

class ScratchStore {
 public:
  ScratchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-escalation-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    store_ = vn::store::Store::OpenScope(vn::dialect::NewSqliteDialect()->OpenTenant(dir_, "00000000be4c0e5c"));
    Seed();
  }
  ~ScratchStore() {
    store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  vn::store::Store* operator->() { return store_.get(); }

  // Every alert firing, at level 0, last notified at its opening.
  void ResetAlerts() {
    store_->DB().Exec("UPDATE alerts SET state = 'firing', escalation_level = 0, page_accounts = NULL, "
                      "last_notified_at = first_seen");
  }

 private:
  void Seed() {
    for (int p = 0; p < kProjects; ++p) {
      const std::string project = "project-" + std::to_string(p);
      store_->CreateProject(project, kNow - 3600);
      for (int r = 0; r < kRulesPerProject; ++r) {
        const std::string name = "rule-" + std::to_string(r);
        const std::string json =
            r % 2 == 0
                ? R"({"match":{"min_level":400},"renotify_minutes":5,"auto_resolve_quiet_minutes":60})"
                : R"({"match":{"min_level":400},"auto_resolve_quiet_minutes":60,"escalations":[)"
                  R"({"after_minutes":5,"accounts":["acc_a","acc_b"]},{"after_minutes":15,"accounts":["acc_c"]}]})";
        vn::config::Rule rule = vn::config::DecodeRule(json);
        rule.name = name;
        store_->CreateRule(project, rule, kNow - 3600);
        vn::dialect::Tx tx = store_->DB().Begin();
        for (int a = 0; a < kAlertsPerRule; ++a) {
          const std::string id = project + "/" + name + "/" + std::to_string(a);
          tx.Exec("INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, "
                  "state, level, count, escalation_level, investigate, last_message, first_seen, last_seen, "
                  "last_notified_at, updated_seq) VALUES (?, ?, ?, ?, 't', ?, '', 'firing', 500, 1, 0, 0, 'm', ?, "
                  "?, ?, 1)",
                  {id, project, name, id, id, kNow - 1200, kNow, kNow - 1200});
        }
        tx.Commit();
      }
    }
  }

  std::string dir_;
  std::unique_ptr<vn::store::Store> store_;
};

void BM_TickEverythingDue(benchmark::State& state) {
  ScratchStore st;
  std::int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    st.ResetAlerts();
    state.ResumeTiming();
    changed = st->EscalationTick(kNow);
  }
  if (changed != kAlerts) state.SkipWithError("not every alert was escalated");
  state.SetItemsProcessed(state.iterations() * kAlerts);
}
BENCHMARK(BM_TickEverythingDue)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TickNothingDue(benchmark::State& state) {
  ScratchStore st;
  st.ResetAlerts();
  st->EscalationTick(kNow);
  std::int64_t changed = 0;
  for (auto _ : state) changed = st->EscalationTick(kNow + 30);
  if (changed != 0) state.SkipWithError("a tick with nothing due changed alerts");
  state.SetItemsProcessed(state.iterations() * kAlerts);
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
