#include "ticks/loops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/signal.h"
#include "control/backup.h"
#include "control/daemon_liveness.h"
#include "control/due_work.h"
#include "control/manager.h"
#include "dialect/dialect.h"
#include "dialect/snapshot_test_hook.h"
#include "dialect/database.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "ticks/fake_tick_clock.h"
#include "ticks/ticks_test_fixture.h"

namespace vn::ticks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Schedule = Loops::Schedule;

RelayPostResult postNothing(const base::Context&, const std::string&, const std::string&, const std::string&,
                            base::TimePoint) {
  return {};
}

class LoopsTest : public TicksFixture {
 protected:
  LoopSettings Settings() {
    LoopSettings s;
    s.version = "api-1.1.0";
    s.role = "self-host";
    s.data_dir = DataDir();
    s.clock = clock_.Fn();
    s.tick_clock = &ticks_;
    return s;
  }

  std::unique_ptr<Loops> Make(LoopSettings s) {
    return std::make_unique<Loops>(*control_, *manager_, server_->Departures(), server_->Limiters(), std::move(s));
  }

  // Starts the loops and waits until each waits for its first tick.
  void Start(Loops& loops) {
    loops.Start();
    ASSERT_TRUE(ticks_.AwaitSleepers(static_cast<int>(loops.Schedules().size())));
  }

  // Moves the grid clock by `d` and waits until the loop `label` has
  // finished one more run.
  void Fire(base::Duration d, const std::string& label) {
    std::uint64_t before = TickRuns(label);
    ticks_.Advance(d);
    ASSERT_TRUE(vn::testing::Eventually([&] { return TickRuns(label) > before; })) << label;
  }

  FakeTickClock ticks_;
};
VN_INSTANTIATE_ENGINES(LoopsTest);

TEST_P(LoopsTest, CadencesAndWhichLoopsExist) {
  struct Case {
    const char* name;
    std::function<void(LoopSettings&)> change;
    std::vector<Schedule> want;
  };
  const std::vector<Case> cases = {
      {"defaults", [](LoopSettings&) {},
       {{"escalation", 30s}, {"prune", 1h}, {"evict", 10min}, {"webhook drain", 5s}, {"action drain", 5s}}},
      {"relay heartbeat with a poster", [](LoopSettings& s) { s.relay_poster = postNothing; },
       {{"escalation", 30s},
        {"prune", 1h},
        {"evict", 10min},
        {"relay heartbeat", 5min},
        {"webhook drain", 5s},
        {"action drain", 5s}}},
      {"relay heartbeat off",
       [](LoopSettings& s) {
         s.relay_poster = postNothing;
         s.relay_heartbeat = false;
       },
       {{"escalation", 30s}, {"prune", 1h}, {"evict", 10min}, {"webhook drain", 5s}, {"action drain", 5s}}},
      {"hosted role",
       [](LoopSettings& s) {
         s.relay_poster = postNothing;
         s.role = "hosted";
       },
       {{"escalation", 30s}, {"prune", 1h}, {"evict", 10min}, {"webhook drain", 5s}, {"action drain", 5s}}},
      {"backup dir", [](LoopSettings& s) { s.backup_dir = "/nonexistent/backups"; },
       {{"escalation", 30s},
        {"prune", 1h},
        {"evict", 10min},
        {"backup", 24h},
        {"webhook drain", 5s},
        {"action drain", 5s}}},
      // The tick interval replaces every cadence but the backup's.
      {"tick interval",
       [](LoopSettings& s) {
         s.tick_interval = 1s;
         s.relay_poster = postNothing;
         s.backup_dir = "/nonexistent/backups";
       },
       {{"escalation", 1s},
        {"prune", 1s},
        {"evict", 1s},
        {"relay heartbeat", 1s},
        {"backup", 24h},
        {"webhook drain", 1s},
        {"action drain", 1s}}},
      {"negative tick interval", [](LoopSettings& s) { s.tick_interval = -1s; },
       {{"escalation", 30s}, {"prune", 1h}, {"evict", 10min}, {"webhook drain", 5s}, {"action drain", 5s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopSettings s = Settings();
    c.change(s);
    Loops loops(*control_, *manager_, server_->Departures(), server_->Limiters(), s);
    loops.AddDrain("webhook drain", [](const base::Context&) {});
    loops.AddDrain("action drain", [](const base::Context&) {});
    EXPECT_EQ(loops.Schedules(), c.want);
  }
}

TEST_P(LoopsTest, ThePruneTickDeletesEndedSessions) {
  std::string ended = control_->CreateSession("owner1", base::UnixSeconds(clock_.Now()));
  clock_.Advance(24h * 31);
  std::string live = control_->CreateSession("owner1", base::UnixSeconds(clock_.Now()));
  auto loops = Make(Settings());
  Start(*loops);
  Fire(1h, "prune");
  EXPECT_TRUE(loops->Stop(std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(control_->DB().QueryOne("SELECT COUNT(*) FROM sessions")->Int(0), 1);
  EXPECT_TRUE(control_->SessionAccount(live, base::UnixSeconds(clock_.Now())).has_value());
}

// The relay ledger keeps a fortnight: a row seen exactly 14 days before
// the run stays, an older one goes.
TEST_P(LoopsTest, ThePruneTickForgetsRelayedEventsAfterAFortnight) {
  auto loops = Make(Settings());
  Start(*loops);
  const std::int64_t run_at = base::UnixSeconds(clock_.Now() + 1h);
  for (std::int64_t age : {14 * 86400 + 1, 14 * 86400, 60}) {
    control_->DB().Exec(
        "INSERT INTO relay_seen (tenant_id, alert_id, event, at, seen_at) VALUES ('t', ?, 'alert.opened', 1, ?)",
        {"a" + std::to_string(age), run_at - age});
  }
  clock_.Advance(1h);
  Fire(1h, "prune");
  EXPECT_TRUE(loops->Stop(std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(control_->DB().QueryRow("SELECT COUNT(*) FROM relay_seen").Int(0), 2);
  EXPECT_EQ(control_->DB().QueryRow("SELECT MIN(seen_at) FROM relay_seen").Int(0), run_at - 14 * 86400);
}

TEST_P(LoopsTest, ThePruneTickEndsWithTheRetryOfOwedDepartures) {
  std::string tenant = NewTenant();
  control_->OweDeparture(tenant, "departed1", base::UnixSeconds(clock_.Now()));
  control_->OweDeparture("0123456789abcdef", "departed2", base::UnixSeconds(clock_.Now()));
  auto loops = Make(Settings());
  Start(*loops);
  Fire(1h, "prune");
  EXPECT_TRUE(loops->Stop(std::chrono::steady_clock::now() + 1h));
  // The pass ran in the tenant that exists; the gone tenant's debt went
  // without one.
  EXPECT_THAT(control_->OwedDepartures(), ::testing::IsEmpty());
}

TEST_P(LoopsTest, ThePruneTickArchivesResolvedAlertsBeforeDeletingThem) {
  std::string tenant = NewTenant();
  const std::int64_t resolved = base::UnixSeconds(clock_.Now());
  {
    control::Lease lease = manager_->Acquire(tenant);
    lease.Store().DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
        "escalation_level, investigate, last_message, first_seen, last_seen, resolved_at, last_notified_at, "
        "updated_seq) VALUES ('a1', 'web', 'errors', 'h', 't', 'h', 'resolved', 3, 1, 0, 0, 'm', ?, ?, ?, 0, 1)",
        {resolved - 60, resolved - 60, resolved});
  }
  clock_.Advance(24h * 31);
  auto loops = Make(Settings());
  Start(*loops);
  Fire(1h, "prune");
  EXPECT_TRUE(loops->Stop(std::chrono::steady_clock::now() + 1h));
  control::Lease lease = manager_->Acquire(tenant);
  EXPECT_EQ(lease.Store().DB().QueryOne("SELECT COUNT(*) FROM alerts")->Int(0), 0);
  EXPECT_EQ(lease.Store().DB().QueryOne("SELECT resolved_at FROM alert_history WHERE id = 'a1'")->Int(0), resolved);
}

TEST_P(LoopsTest, TheEvictTickClosesIdleStores) {
  std::string tenant = NewTenant();
  { control::Lease lease = manager_->Acquire(tenant); }
  ASSERT_EQ(manager_->OpenCount(), 1);
  const std::int64_t before = manager_->Counters().StoreEvictions;
  auto loops = Make(Settings());
  Start(*loops);
  // The escalation loop visits the tenant at the same ticks and so may use
  // its store just before the evict tick looks; some tick finds it idle.
  EXPECT_TRUE(vn::testing::Eventually([&] {
    clock_.Advance(10min);
    Fire(10min, "evict");
    return manager_->Counters().StoreEvictions > before;
  }));
}

// Another daemon on the same database opened alerts and queued rows this
// daemon never saw: once that daemon is gone, every tenant is visited again.
TEST_P(LoopsTest, AnotherDaemonGoneMakesEveryTenantDueForEveryPass) {
  if (!IsPostgres()) GTEST_SKIP() << "one daemon owns a SQLite database";
  const std::string tenant = NewTenant();
  control::DaemonLiveness live(*control_);
  LoopSettings s = Settings();
  s.liveness = &live;
  auto loops = Make(s);
  loops->AddDrain("webhook drain", [](const base::Context&) {});
  ASSERT_NO_FATAL_FAILURE(Start(*loops));
  auto rows = [&] {
    return control_->DB().QueryRow("SELECT COUNT(*) FROM daemons WHERE id = ?", {live.ID()}).Int(0);
  };
  EXPECT_EQ(rows(), 1) << "recorded at start";

  // The first run visits the tenant and leaves it due for the drain, whose
  // visit finds nothing: from then on the tenant is idle.
  control::DueWork& due = manager_->Due();
  const auto drainDue = [&] {
    const std::int64_t now = base::UnixSeconds(clock_.Now());
    std::optional<control::DueWork::Visit> v = due.Begin("webhook drain", tenant, now);
    if (v) due.Done(*v, std::nullopt);
    return v.has_value();
  };
  ASSERT_NO_FATAL_FAILURE(Fire(30s, "escalation"));
  drainDue();
  ASSERT_NO_FATAL_FAILURE(Fire(30s, "escalation"));
  ASSERT_FALSE(drainDue()) << "an idle tenant stays idle";

  // A daemon alive and one not heard from for 4 cadences.
  const std::int64_t db_now =
      control_->DB().QueryRow("SELECT CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)").Int(0);
  control_->DB().Exec("INSERT INTO daemons (id, seen_at) VALUES ('00000000000000b1', ?), ('00000000000000b2', ?)",
                      {db_now - 10, db_now - 4 * 30 - 5});
  vn::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(Fire(30s, "escalation"));
  EXPECT_TRUE(drainDue()) << "the gone daemon's rows are looked for";
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("daemon 00000000000000b2 was not heard from for over 2m0s; every "
                                               "tenant is visited once for the work it left")));
  EXPECT_EQ(control_->DB().QueryRow("SELECT COUNT(*) FROM daemons").Int(0), 2) << "the gone one's row removed";

  // Once only.
  ASSERT_NO_FATAL_FAILURE(Fire(30s, "escalation"));
  EXPECT_FALSE(drainDue());
  EXPECT_EQ(rows(), 1);
  loops->Stop(std::chrono::steady_clock::now() + 10s);
}

class BackupLoopTest : public LoopsTest {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    if (IsSkipped()) return;
    backup_ = Scratch().Path() / "backups" / "nightly";
  }
  LoopSettings WithBackups() {
    LoopSettings s = Settings();
    s.backup_dir = backup_.string();
    return s;
  }
  fs::path backup_;
};
VN_INSTANTIATE_ENGINES(BackupLoopTest);

// Whatever the tick interval, the backup runs once a day; its copies are
// databases that open and hold what the live ones held.
TEST_P(BackupLoopTest, WritesAValidBackupWhenItsTickerFires) {
  std::string tenant = NewTenant("ops");
  manager_->Sweep(tenant, [](store::Store& s) {
    s.DB().Exec("INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://r.example', 's', 7)");
  });
  LoopSettings s = WithBackups();
  s.tick_interval = 1s;
  auto loops = Make(s);
  vn::testing::LogCapture logs;
  Start(*loops);
  std::uint64_t runs = TickRuns("backup");
  std::int64_t sleeps = ticks_.Sleeps();
  ticks_.Advance(1h);  // the three other loops run and wait again; the backup does not
  ASSERT_TRUE(ticks_.AwaitSleeps(sleeps + 3));
  EXPECT_EQ(TickRuns("backup"), runs);
  Fire(23h, "backup");
  ASSERT_TRUE(loops->Stop(std::chrono::steady_clock::now() + 1h));

  if (IsPostgres()) {
    // The database's own tools back it up; the daemon says so once a day.
    EXPECT_THAT(logs.Lines(), Contains(StartsWith("vigilnest: nightly backup: control: backup: ")));
    return;
  }
  auto copied = control::Control::OpenWith(Dialect(), backup_.string());
  std::vector<control::Tenant> tenants = copied->Tenants();
  ASSERT_EQ(tenants.size(), 1u);
  EXPECT_EQ(tenants[0].ID, tenant);
  copied->Close();
  auto copies = control::NewManager(Dialect(), (backup_ / "tenants").string(), 10min, clock_.Fn(), {}, {});
  copies->Sweep(tenant, [](store::Store& st) {
    std::optional<store::RelayCredentials> relay = st.RelayCredential();
    ASSERT_TRUE(relay.has_value());
    EXPECT_EQ(relay->URL, "https://r.example");
  });
  copies->Close();
  EXPECT_THAT(logs.Lines(), ::testing::Not(Contains(HasSubstr("nightly backup"))));
}

// A backup directory that cannot be written is logged; the loop and the
// daemon go on, and the next day's run writes the backup again.
TEST_P(BackupLoopTest, AnUnwritableBackupDirIsLoggedAndTheLoopGoesOn) {
  if (IsPostgres()) GTEST_SKIP() << "on PostgreSQL every run is refused, so no later run can succeed";
  NewTenant("ops");
  fs::create_directories(backup_.parent_path());
  std::ofstream(backup_.string()) << "not a directory";
  auto loops = Make(WithBackups());
  vn::testing::LogCapture logs;
  Start(*loops);
  Fire(24h, "backup");
  EXPECT_THAT(logs.Lines(), Contains(StartsWith("vigilnest: nightly backup: control: backup dir: ")));
  EXPECT_FALSE(fs::exists(backup_ / "control.db"));

  fs::remove(backup_);
  Fire(24h, "backup");
  EXPECT_TRUE(loops->Stop(std::chrono::steady_clock::now() + 1h));
  EXPECT_TRUE(fs::exists(backup_ / "control.db"));
}

// A shutdown that begins while the nightly backup copies a large store
// stops that copy at once, without waiting for the shutdown's deadline; the
// copy's file keeps the previous night's copy, and the log says the backup
// was stopped, not that it failed.
TEST_P(BackupLoopTest, AShutdownStopsTheNightlyBackupMidCopy) {
  if (IsPostgres()) GTEST_SKIP() << "on PostgreSQL the database's own tools back it up";
  std::string tenant = NewTenant("ops");
  manager_->Sweep(tenant, [](store::Store& st) { st.DB().Exec("UPDATE seq SET value = 11 WHERE id = 1"); });
  control::Backup(*control_, *manager_, backup_.string(), DataDir());  // last night's copies
  manager_->Sweep(tenant, [](store::Store& st) {
    st.DB().Exec("UPDATE seq SET value = 12 WHERE id = 1");
    st.DB().Exec("CREATE TABLE ballast (b BLOB)");
    st.DB().Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO ballast SELECT randomblob(1024) FROM n");
  });
  const fs::path copy = backup_ / "tenants" / tenant / "vigilnest.db";

  // The copy holds at its first check until its context ends (bounded, so
  // a backup that the shutdown does not stop finishes and fails the test).
  auto copying = base::Signal::Make();
  dialect::SetSnapshotCheckHookForTest([&](const std::string& tmp, const base::Context& ctx) {
    if (tmp != copy.string() + ".tmp" || copying->IsClosed()) return;
    copying->Close();
    ctx.Cancelled()->WaitUntil(std::chrono::steady_clock::now() + 10s);
  });
  auto loops = Make(WithBackups());
  vn::testing::LogCapture logs;
  Start(*loops);
  ticks_.Advance(24h);
  ASSERT_TRUE(copying->WaitUntil(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(loops->Stop(std::chrono::steady_clock::now() + 1h)) << "the run ended only at the deadline";
  dialect::SetSnapshotCheckHookForTest(nullptr);

  EXPECT_THAT(logs.Lines(), Contains("vigilnest: nightly backup stopped by the shutdown; files it did not replace "
                                     "keep the previous copy"));
  EXPECT_THAT(logs.Lines(), ::testing::Not(Contains(StartsWith("vigilnest: nightly backup: "))));
  auto sqlite = dialect::NewSqliteDialect();
  auto db = sqlite->Open(sqlite->DSN(copy.parent_path().string(), "vigilnest"));
  EXPECT_EQ(db->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0), 11);
  db->Close();
  EXPECT_FALSE(fs::exists(copy.string() + ".tmp"));
}

class StopTest : public LoopsTest {};
VN_INSTANTIATE_ENGINES(StopTest);

TEST_P(StopTest, StopWaitsForARunInProgress) {
  auto loops = Make(Settings());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  loops->AddDrain("webhook drain", [&](const base::Context&) {
    entered.set_value();
    released.wait();
    finished = true;
  });
  Start(*loops);
  ticks_.Advance(5s);
  entered.get_future().wait();
  // Stop runs while the drain's cycle is still in progress; what Stop saw
  // when it returned is kept.
  auto stopped = std::async(std::launch::async, [&] {
    bool in_time = loops->Stop(std::chrono::steady_clock::now() + 1h);
    return std::make_pair(in_time, finished.load());
  });
  // Idle loops end at once; only the drain is still going.
  ASSERT_TRUE(vn::testing::Eventually([&] { return ticks_.Sleepers() == 0; }));
  release.set_value();
  auto [in_time, finished_first] = stopped.get();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(finished_first);
}

// Past the deadline a run is cancelled through its context, and Stop still
// returns only once it has returned.
TEST_P(StopTest, ARunPastTheDeadlineIsCancelledAndWaitedFor) {
  auto loops = Make(Settings());
  std::promise<void> entered;
  std::atomic<bool> saw_cancel{false};
  loops->AddDrain("action drain", [&](const base::Context& ctx) {
    entered.set_value();
    ctx.Cancelled()->Wait();
    saw_cancel = true;
  });
  vn::testing::LogCapture logs;
  Start(*loops);
  ticks_.Advance(5s);
  entered.get_future().wait();
  EXPECT_FALSE(loops->Stop(std::chrono::steady_clock::now()));
  EXPECT_TRUE(saw_cancel);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("vigilnest: tick action drain is still running at the shutdown deadline; cancelling it"));
}

TEST_P(StopTest, StopBeforeStartAndTwiceIsHarmless) {
  auto loops = Make(Settings());
  EXPECT_TRUE(loops->Stop(std::chrono::steady_clock::now()));
  auto started = Make(Settings());
  Start(*started);
  EXPECT_TRUE(started->Stop(std::chrono::steady_clock::now() + 1h));
  EXPECT_TRUE(started->Stop(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace vn::ticks
