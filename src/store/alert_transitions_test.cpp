/*
 * Tests for Store::Ack and Store::Resolve on every engine. They cover which states each operation
 * moves from, how the change number is drawn or given back, when long polls are woken, what a
 * failing update or cause hook leaves behind, and how concurrent acknowledgements settle. The
 * fixture inserts rows with testing::InsertAlert and reads stored columns from the table to check
 * what the snapshot does not show.
 */
#include "store/alert_transitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/alert_rows.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/refuse_update.h"

namespace vn::store {
namespace alert_transitions_test {

using namespace std::chrono_literals;
using vn::testing::AlertRow;

constexpr const char* kTenant = "000000000a1e2746";
constexpr std::int64_t kNow = 1'700'000'000;

// Thrown by a cause hook, to check that its failure undoes the whole resolution and reaches the
// caller as itself.
const base::Error errCauseRefused = base::Error::Sentinel("test: cause refused");

class TransitionsTest : public OpenStoreTest {
 protected:
  TransitionsTest() : OpenStoreTest(kTenant) {}

  void Insert(const AlertRow& a) { vn::testing::InsertAlert(s_->DB(), a); }

  // The stored times and paged accounts of one alert.
  struct Stored {
    std::optional<std::int64_t> acked_at, resolved_at;
    std::optional<std::string> page_accounts;
  };
  // Reads acked_at, resolved_at and page_accounts from the table itself, because the snapshot
  // carries no acked or resolved time.
  Stored Read(const std::string& id) {
    dialect::Row r = s_->DB().QueryRow("SELECT acked_at, resolved_at, page_accounts FROM alerts WHERE id = ?", {id});
    return {r.OptInt(0), r.OptInt(1), r.OptText(2)};
  }
};

TEST_P(TransitionsTest, TransitionsMoveOnlyFromTheStatesTheyAllow) {
  struct Case {
    const char* op;
    const char* from;
    const char* want;
    bool changes;
  };
  // The table mirrors the two conditional updates: ack moves only from firing, and resolve moves
  // from anything but resolved.
  const Case cases[] = {
      {"ack", "firing", "acked", true},         {"ack", "acked", "acked", false},
      {"ack", "resolved", "resolved", false},   {"resolve", "firing", "resolved", true},
      {"resolve", "acked", "resolved", true},   {"resolve", "resolved", "resolved", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " of " + c.from);
    const std::string id = "a" + std::to_string(n++);
    // The inserted row takes the next change number. An effective transition must then draw
    // inserted_seq + 1, while a refused one rolls back and leaves CurrentSeq at inserted_seq.
    const std::int64_t inserted_seq = s_->CurrentSeq() + 1;
    Insert({.id = id, .state = c.from, .seq = inserted_seq, .page_accounts = std::string(R"(["acc1"])")});

    std::optional<AlertSnapshot> got =
        std::string(c.op) == "ack" ? s_->Ack(id, kNow) : s_->Resolve(id, kNow, AlertCause{"cause", "fix", "acct"});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ID, id);
    EXPECT_EQ(got->State, c.want);
    Stored stored = Read(id);
    if (c.changes) {
      EXPECT_EQ(s_->CurrentSeq(), inserted_seq + 1);
      EXPECT_EQ(got->UpdatedSeq, inserted_seq + 1);
      EXPECT_TRUE(got->PageAccounts.empty());
      EXPECT_EQ(stored.page_accounts, "[]");
      EXPECT_EQ(std::string(c.op) == "ack" ? stored.acked_at : stored.resolved_at, kNow);
    } else {
      EXPECT_EQ(s_->CurrentSeq(), inserted_seq) << "the change number is given back";
      EXPECT_EQ(got->UpdatedSeq, inserted_seq);
      EXPECT_EQ(got->PageAccounts, std::vector<std::string>{"acc1"});
      EXPECT_EQ(stored.acked_at, std::nullopt);
      EXPECT_EQ(stored.resolved_at, std::nullopt);
    }
  }
}

TEST_P(TransitionsTest, UnknownAlertIsNotFoundAndDrawsNoNumber) {
  Insert({.id = "a1", .seq = 4});
  // An unknown id updates no row, so both calls roll back and answer nullopt. CurrentSeq stays at
  // 4, the inserted row's number.
  EXPECT_FALSE(s_->Ack("nope", kNow).has_value());
  EXPECT_FALSE(s_->Resolve("nope", kNow, AlertCause{"c", "", "acct"}).has_value());
  EXPECT_EQ(s_->CurrentSeq(), 4);
}

TEST_P(TransitionsTest, OnlyAnEffectiveTransitionWakesLongPolls) {
  Insert({.id = "a1", .state = "resolved"});
  Insert({.id = "a2"});
  if (!IsPostgres()) {
    // In one process the wake-up is immediate, so its absence is visible at
    // once; through PostgreSQL it travels asynchronously.
    std::shared_ptr<base::Signal> quiet = s_->WakeChannel();
    // a1 is already resolved, so neither call changes it, and the signal taken before them stays
    // open.
    s_->Ack("a1", kNow);
    s_->Resolve("a1", kNow);
    EXPECT_FALSE(quiet->IsClosed());
  }
  std::shared_ptr<base::Signal> woken = s_->WakeChannel();
  s_->Ack("a2", kNow);
  EXPECT_TRUE(woken->WaitUntil(std::chrono::steady_clock::now() + 30s));
}

TEST_P(TransitionsTest, FailedUpdateChangesNothing) {
  Insert({.id = "a1", .seq = 2});
  // The update to 'acked' is made to fail. The throw must leave the row firing and CurrentSeq at
  // 2, while a resolution, which writes 'resolved', is not refused.
  vn::testing::RefuseUpdate(s_->DB(), IsPostgres(), "alerts", "state", "'acked'");
  EXPECT_THROW(s_->Ack("a1", kNow), base::Error);
  EXPECT_EQ(s_->Alert("a1")->State, "firing");
  EXPECT_EQ(s_->CurrentSeq(), 2);
  EXPECT_EQ(s_->Resolve("a1", kNow)->State, "resolved") << "other transitions still work";
}

TEST_P(TransitionsTest, ConcurrentAcksChangeTheAlertOnce) {
  Insert({.id = "a1", .seq = 7});
  constexpr int kThreads = 8;
  // The latch releases all eight threads together so their acknowledgements race. The WHERE state
  // = 'firing' condition lets one update win, and every thread reads back the acked alert with
  // change number 7 + 1 = 8.
  std::latch start(kThreads);
  std::vector<std::optional<AlertSnapshot>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = s_->Ack("a1", kNow + i);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::optional<AlertSnapshot>& a : got) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->State, "acked");
    EXPECT_EQ(a->UpdatedSeq, 8);
  }
  EXPECT_EQ(s_->CurrentSeq(), 8) << "exactly one acknowledgement drew a change number";
}

TEST_P(TransitionsTest, CauseIsRecordedInsideTheResolutionOnly) {
  struct Seen {
    std::string alert, cause, fix, account, state_in_tx;
  };
  std::vector<Seen> seen;
  // The hook is called where the cause is recorded and is given the transaction, so it can read
  // the alert's state as the resolution left it.
  StoreTestPeer::onAlertCause(*s_, [&](dialect::Tx& tx, std::string_view id, const AlertCause& c) {
    std::string state = tx.QueryRow("SELECT state FROM alerts WHERE id = ?", {id}).Text(0);
    seen.push_back({std::string(id), c.Cause, c.Fix, c.AccountID, state});
  });
  Insert({.id = "a1", .state = "acked"});
  Insert({.id = "a2"});

  s_->Ack("a2", kNow);
  // a2 is resolved from acked with an empty cause, which AlertCause::Empty reports, so nothing is
  // recorded.
  s_->Resolve("a2", kNow, AlertCause{});
  EXPECT_TRUE(seen.empty()) << "nothing to record";

  s_->Resolve("a1", kNow, AlertCause{"", "restarted", "acct1"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].alert, "a1");
  EXPECT_EQ(seen[0].fix, "restarted");
  EXPECT_EQ(seen[0].account, "acct1");
  EXPECT_EQ(seen[0].state_in_tx, "resolved") << "recorded after the update, in its transaction";

  // a1 is already resolved, so the update touches no row and the cause is not recorded. An unknown
  // id likewise records none.
  s_->Resolve("a1", kNow, AlertCause{"disk", "", "acct2"});
  EXPECT_EQ(seen.size(), 1u) << "an alert already resolved keeps what it had";
  EXPECT_FALSE(s_->Resolve("nope", kNow, AlertCause{"disk", "", "acct2"}).has_value());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_P(TransitionsTest, RefusedCauseLeavesTheAlertOpen) {
  // The hook throws inside the transaction after the update. The rollback must therefore also undo
  // the resolution and give back its change number, leaving 3.
  StoreTestPeer::onAlertCause(*s_, [](dialect::Tx&, std::string_view, const AlertCause&) { throw errCauseRefused; });
  Insert({.id = "a1", .seq = 3});
  EXPECT_THROW_IS(s_->Resolve("a1", kNow, AlertCause{"disk", "", "acct"}), errCauseRefused);
  EXPECT_EQ(s_->Alert("a1")->State, "firing");
  EXPECT_EQ(s_->CurrentSeq(), 3);
}

TEST_P(TransitionsTest, FailedResolutionRecordsNoCause) {
  int calls = 0;
  StoreTestPeer::onAlertCause(*s_, [&](dialect::Tx&, std::string_view, const AlertCause&) { ++calls; });
  Insert({.id = "a1"});
  // The update to 'resolved' fails before the cause step, so the hook is never reached.
  vn::testing::RefuseUpdate(s_->DB(), IsPostgres(), "alerts", "state", "'resolved'");
  EXPECT_THROW(s_->Resolve("a1", kNow, AlertCause{"disk", "", "acct"}), base::Error);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(s_->Alert("a1")->State, "firing");
}

VN_INSTANTIATE_ENGINES(TransitionsTest);

}  // namespace alert_transitions_test
}  // namespace vn::store
