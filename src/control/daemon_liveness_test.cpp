// The liveness rows of daemons sharing a PostgreSQL database. Their times
// come from the database's clock, so the cases age a row by moving its
// time back rather than by waiting.
#include "control/daemon_liveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/control.h"
#include "control/identity_test_fixture.h"
#include "dialect/database.h"
#include "testing/errors.h"

namespace vn::control {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr base::Duration kStaleAfter = 2min;

class DaemonLivenessTest : public IdentityTest {
 protected:
  // The database's own time, Unix seconds.
  std::int64_t DBNow() { return c_->DB().QueryRow("SELECT CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)").Int(0); }
  // Every row: daemon ID to the time it was last heard from.
  std::map<std::string, std::int64_t> Rows() {
    std::map<std::string, std::int64_t> out;
    for (const dialect::Row& r : c_->DB().Query("SELECT id, seen_at FROM daemons")) out[r.Text(0)] = r.Int(1);
    return out;
  }
  // A row of another daemon, last heard from `age` ago.
  void Heard(const std::string& id, base::Duration age) {
    c_->DB().Exec("INSERT INTO daemons (id, seen_at) VALUES (?, ?)",
                  {id, DBNow() - std::chrono::duration_cast<std::chrono::seconds>(age).count()});
  }
};
VN_INSTANTIATE_ENGINES(DaemonLivenessTest);

TEST_P(DaemonLivenessTest, OnlyAPostgreSQLControlDatabaseHasDaemonsToTell) {
  if (IsPostgres()) {
    EXPECT_NO_THROW(DaemonLiveness{*c_});
  } else {
    EXPECT_THROW_IS(DaemonLiveness{*c_}, ErrNotPostgres);
  }
}

TEST_P(DaemonLivenessTest, ABeatRecordsTheDaemonByTheDatabaseClock) {
  if (!IsPostgres()) GTEST_SKIP() << "one daemon owns a SQLite database";
  DaemonLiveness live(*c_);
  EXPECT_EQ(live.ID().size(), 16u);
  EXPECT_NE(DaemonLiveness(*c_).ID(), live.ID());
  EXPECT_THAT(Rows(), IsEmpty()) << "not recorded before its first beat";

  const std::int64_t before = DBNow();
  EXPECT_THAT(live.Beat(kStaleAfter), IsEmpty());
  const std::int64_t after = DBNow();
  ASSERT_EQ(Rows().count(live.ID()), 1u);
  EXPECT_GE(Rows()[live.ID()], before);
  EXPECT_LE(Rows()[live.ID()], after);

  // A later beat refreshes the same row.
  c_->DB().Exec("UPDATE daemons SET seen_at = 5 WHERE id = ?", {live.ID()});
  EXPECT_THAT(live.Beat(kStaleAfter), IsEmpty());
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_GE(Rows()[live.ID()], before);
}

TEST_P(DaemonLivenessTest, ABeatRemovesTheRowsOfStaleAndStoppedDaemonsOnce) {
  if (!IsPostgres()) GTEST_SKIP() << "one daemon owns a SQLite database";
  DaemonLiveness live(*c_);
  DaemonLiveness stopped(*c_);
  ASSERT_THAT(stopped.Beat(kStaleAfter), IsEmpty());
  stopped.End();
  EXPECT_EQ(Rows()[stopped.ID()], 0);
  Heard("00000000000000a1", 10s);             // beating
  Heard("00000000000000a2", kStaleAfter - 5s);     // late, within the bound
  Heard("00000000000000a3", kStaleAfter + 5s);     // gone
  Heard("00000000000000a4", std::chrono::hours(24 * 30));  // long gone

  std::vector<GoneDaemon> gone = live.Beat(kStaleAfter);
  std::map<std::string, std::int64_t> by_id;
  for (const GoneDaemon& g : gone) by_id[g.ID] = g.SeenAt;
  EXPECT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id.count("00000000000000a3"), 1u);
  EXPECT_EQ(by_id.count("00000000000000a4"), 1u);
  EXPECT_EQ(by_id[stopped.ID()], 0) << "a clean stop is told apart";
  std::vector<std::string> left;
  for (const auto& [id, seen] : Rows()) left.push_back(id);
  std::vector<std::string> want{"00000000000000a1", "00000000000000a2", live.ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // Taken over once: the next beat finds nothing more.
  EXPECT_THAT(live.Beat(kStaleAfter), IsEmpty());
  // A shorter bound judges the late one gone.
  EXPECT_THAT(live.Beat(kStaleAfter - 10s), ElementsAre(::testing::Field(&GoneDaemon::ID, "00000000000000a2")));
}

TEST_P(DaemonLivenessTest, APausedDaemonThatWasTakenOverIsRecordedAgainAtItsNextBeat) {
  if (!IsPostgres()) GTEST_SKIP() << "one daemon owns a SQLite database";
  DaemonLiveness paused(*c_);
  DaemonLiveness other(*c_);
  ASSERT_THAT(paused.Beat(kStaleAfter), IsEmpty());
  ASSERT_THAT(other.Beat(kStaleAfter), IsEmpty());
  c_->DB().Exec("UPDATE daemons SET seen_at = seen_at - 600 WHERE id = ?", {paused.ID()});
  EXPECT_THAT(other.Beat(kStaleAfter), ElementsAre(::testing::Field(&GoneDaemon::ID, paused.ID())));
  EXPECT_EQ(Rows().count(paused.ID()), 0u);

  // It resumes: its beat records it again and takes nothing from the other.
  EXPECT_THAT(paused.Beat(kStaleAfter), IsEmpty());
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_THAT(other.Beat(kStaleAfter), IsEmpty());
}

TEST_P(DaemonLivenessTest, OfDaemonsBeatingAtOnceOneTakesOverEachGoneDaemon) {
  if (!IsPostgres()) GTEST_SKIP() << "one daemon owns a SQLite database";
  // Each daemon with its own connection, as separate processes have.
  constexpr int kDaemons = 4;
  constexpr int kRounds = 10;
  std::vector<std::unique_ptr<Control>> handles;
  std::vector<std::unique_ptr<DaemonLiveness>> daemons;
  for (int i = 0; i < kDaemons; ++i) {
    handles.push_back(Control::OpenWith(Dialect(), DataDir()));
    daemons.push_back(std::make_unique<DaemonLiveness>(*handles.back()));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string gone = "00000000000000f" + std::to_string(round % 10);
    Heard(gone, std::chrono::hours(1));
    std::atomic<int> ready{0};
    std::atomic<int> told{0};
    std::vector<std::thread> threads;
    for (auto& d : daemons) {
      threads.emplace_back([&, live = d.get()] {
        ready.fetch_add(1);
        while (ready.load() < kDaemons) std::this_thread::yield();
        for (const GoneDaemon& g : live->Beat(kStaleAfter)) told.fetch_add(g.ID == gone ? 1 : 0);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(Rows().size(), static_cast<std::size_t>(kDaemons));
  }
  daemons.clear();
  for (auto& h : handles) h->Close();
}

}  // namespace
}  // namespace vn::control
