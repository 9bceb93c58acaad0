/*
 * Tests the alert change feed on each database engine. Pull returns every alert whose change
 * number is above a cursor, ordered by change number and then id, and raises the cursor to the
 * highest number it carried. PullCeiling and PullBatch must read the same alerts in bounded
 * batches, each resuming after the last batch's (change number, id). Damaged stored columns decode
 * empty, and a line is logged for each. Acknowledgements are checked too: a new state yields a new
 * change number, a repeated one does not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/alert_transitions.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/alert_rows.h"
#include "testing/engines.h"
#include "testing/log_capture.h"

namespace vn::store {
namespace pull_test {

using ::testing::ElementsAre;
using vn::testing::AlertRow;

constexpr const char* kTenant = "000000000a1e2747";

class PullTest : public OpenStoreTest {
 protected:
  PullTest() : OpenStoreTest(kTenant) {}

  void Insert(const AlertRow& a) { vn::testing::InsertAlert(s_->DB(), a); }

  static std::vector<std::string> IDs(const PullPage& page) {
    std::vector<std::string> out;
    for (const AlertSnapshot& a : page.Alerts) out.push_back(a.ID);
    return out;
  }
};

// The alerts are inserted out of change order, so the expected order can only come from the ORDER
// BY.
TEST_P(PullTest, ChangesAfterTheCursorInChangeOrder) {
  EXPECT_EQ(s_->CurrentSeq(), 0);
  Insert({.id = "c", .seq = 3});
  Insert({.id = "a", .seq = 1});
  Insert({.id = "b", .project = "api", .state = "resolved", .seq = 2});
  struct Case {
    std::int64_t cursor;
    std::vector<std::string> ids;
    std::int64_t next;
  };
  // A cursor above every change comes back unchanged, as 10 does here, because Pull starts its
  // cursor at the one given and only ever raises it.
  const Case cases[] = {
      {0, {"a", "b", "c"}, 3}, {1, {"b", "c"}, 3}, {2, {"c"}, 3}, {3, {}, 3}, {10, {}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    PullPage page = s_->Pull(c.cursor);
    EXPECT_EQ(IDs(page), c.ids);
    EXPECT_EQ(page.Cursor, c.next);
  }
  EXPECT_EQ(s_->CurrentSeq(), 3);
}

TEST_P(PullTest, ATransitionIsTheNextPull) {
  Insert({.id = "a", .seq = 1});
  Insert({.id = "b", .seq = 2});
  PullPage first = s_->Pull(0);
  ASSERT_EQ(first.Cursor, 2);
  // Acknowledging "a" gives it change number 3, above the first cursor of 2, so the next pull
  // carries "a" alone.
  s_->Ack("a", 500);
  PullPage next = s_->Pull(first.Cursor);
  ASSERT_THAT(IDs(next), ElementsAre("a"));
  EXPECT_EQ(next.Alerts[0].State, "acked");
  EXPECT_EQ(next.Cursor, 3);
  EXPECT_EQ(next.Cursor, s_->CurrentSeq());
  s_->Ack("a", 600);
  // The second acknowledgement leaves the state unchanged, so the change number stays at 3 and
  // nothing lies beyond the cursor.
  EXPECT_TRUE(s_->Pull(next.Cursor).Alerts.empty()) << "a repeated acknowledgement is no change";
}

TEST_P(PullTest, DamagedColumnsDoNotStopTheFeed) {
  Insert({.id = "a", .seq = 1});
  // The identifiers are truncated JSON; "c" below holds page accounts of the wrong shape, and "d"
  // holds valid identifiers as a control.
  Insert({.id = "b", .seq = 2, .identifiers = std::string("{\"host\":")});
  Insert({.id = "c", .seq = 3, .page_accounts = std::string("[1]")});
  Insert({.id = "d", .seq = 4, .identifiers = std::string(R"({"host":"x"})")});
  vn::testing::LogCapture logs;
  PullPage page = s_->Pull(0);
  ASSERT_THAT(IDs(page), ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(page.Cursor, 4) << "the cursor passes the damaged rows";
  EXPECT_TRUE(page.Alerts[1].Identifiers.empty());
  EXPECT_TRUE(page.Alerts[2].PageAccounts.empty());
  EXPECT_EQ(page.Alerts[3].Identifiers.at("host"), "x");
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr("alert b: identifiers answered empty")));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr("alert c: page accounts answered empty")));
}

// Batches joined are the one read, whatever their size, also where a batch
// ends inside one change number's alerts.
TEST_P(PullTest, BatchesJoinedAreThePull) {
  // Within one change number, insertion order differs from id order: change 2 holds b, m and a,
  // and change 4 holds c and k.
  const char* ids[] = {"q", "b", "m", "a", "z", "c", "k", "d"};
  const std::int64_t seqs[] = {1, 2, 2, 2, 3, 4, 4, 5};
  for (int i = 0; i < 8; ++i) Insert({.id = ids[i], .seq = seqs[i]});
  // Cursor 5 equals the ceiling, so PullBatch returns at once with nothing, and Pull carries
  // nothing either.
  for (std::int64_t cursor : {0, 2, 5}) {
    // With a limit of 2 and cursor 0, the batches are [q,a], then [b,m] after (2,"a"), [z,c] after
    // (2,"m"), [k,d] after (4,"c"), and finally nothing, because 5 has reached the ceiling.
    for (std::size_t limit : {1, 2, 3, 8, 100}) {
      SCOPED_TRACE(::testing::Message() << "cursor " << cursor << ", batches of " << limit);
      std::int64_t ceiling = s_->PullCeiling();
      EXPECT_EQ(ceiling, 5);
      std::vector<std::string> joined;
      // An empty id selects the plain query, which reads everything above the cursor.
      PullPosition at{cursor, ""};
      // Twenty rounds bound the loop; eight alerts in batches of one need nine calls, the last of
      // them empty.
      for (int round = 0; round < 20; ++round) {
        std::vector<AlertSnapshot> batch = s_->PullBatch(at, ceiling, limit);
        ASSERT_LE(batch.size(), limit);
        for (const AlertSnapshot& a : batch) joined.push_back(a.ID);
        if (batch.empty()) break;
        at = {batch.back().UpdatedSeq, batch.back().ID};
      }
      EXPECT_EQ(joined, IDs(s_->Pull(cursor)));
    }
  }
  // Within change 2 the ids come back sorted as a, b, m, not in insertion order.
  EXPECT_THAT(IDs(s_->Pull(1)), ElementsAre("a", "b", "m", "z", "c", "k", "d")) << "one change's alerts by id";
}

// A change made while the feed is read is above the ceiling: the reading
// does not carry it, and its cursor stays below it for the next one.
TEST_P(PullTest, ChangesDuringAReadingWaitForTheNext) {
  Insert({.id = "a", .seq = 1});
  Insert({.id = "b", .seq = 2});
  Insert({.id = "c", .seq = 3});
  // The ceiling is fixed at 3 before the acknowledgement below gives "b" change number 4.
  std::int64_t ceiling = s_->PullCeiling();
  std::vector<AlertSnapshot> first = s_->PullBatch({0, ""}, ceiling, 1);
  ASSERT_EQ(first.size(), 1u);
  s_->Ack("b", 500);  // read later in this reading, but now above the ceiling
  // Resuming after (1,"a") with ceiling 3 skips "b", which is now at 4, and returns only "c".
  std::vector<AlertSnapshot> rest = s_->PullBatch({first[0].UpdatedSeq, first[0].ID}, ceiling, 10);
  std::vector<std::string> got;
  for (const AlertSnapshot& a : rest) got.push_back(a.ID);
  EXPECT_THAT(got, ElementsAre("c"));
  // The next reading, starting from the cursor left at 3, carries "b".
  EXPECT_THAT(IDs(s_->Pull(rest.back().UpdatedSeq)), ElementsAre("b"));
}

VN_INSTANTIATE_ENGINES(PullTest);

}  // namespace pull_test
}  // namespace vn::store
