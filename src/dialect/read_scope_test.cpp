// ReadScope on both engines: the reads of a scope run on one reader in one
// snapshot, beside a write that holds the handle's connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "dialect/database.h"
#include "dialect/read_scope.h"
#include "testing/engines.h"
#include "testing/eventually.h"

namespace vn::dialect {
namespace {

class ReadScopeTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    vn::testing::EngineTest::SetUp();
    if (IsSkipped()) return;
    db_ = OpenDB("control");
    db_->Exec("CREATE TABLE lines (id INTEGER PRIMARY KEY, msg TEXT)");
    db_->Exec("INSERT INTO lines VALUES (1, 'a')");
  }

  std::int64_t Count() { return ReadScope::On(*db_).QueryRow("SELECT COUNT(*) FROM lines").Int(0); }

  std::unique_ptr<Database> db_;
};

// A write transaction holds the handle's connection; reads in a scope run
// anyway and see only what was committed.
TEST_P(ReadScopeTest, ReadsRunBesideAWriteTransaction) {
  ASSERT_GT(db_->ReaderLimit(), 0);
  std::optional<Tx> tx(db_->Begin());
  tx->Exec("INSERT INTO lines VALUES (2, 'b')");
  std::atomic<std::int64_t> seen{-1};
  std::thread reader([&] {
    ReadScope snapshot(*db_);
    seen.store(Count());
  });
  // Either the read ends, or it queues for the connection the write holds.
  ASSERT_TRUE(vn::testing::Eventually([&] { return seen.load() >= 0 || db_->WaitingForTest() > 0; }));
  const bool read = seen.load() >= 0;
  EXPECT_TRUE(read) << "the read waited for the write transaction";
  if (!read) tx.reset();  // frees the read, so the test fails instead of hanging
  reader.join();
  EXPECT_EQ(seen.load(), 1);
  if (tx) tx->Commit();
  EXPECT_EQ(Count(), 2);
}

// A scope reads one snapshot to its end, a scope opened inside it joins it,
// and once it ends reads are plain reads on the handle again.
TEST_P(ReadScopeTest, InnerScopesShareTheSnapshot) {
  EXPECT_EQ(&ReadScope::On(*db_), db_.get());
  {
    ReadScope outer(*db_);
    Executor* in_outer = &ReadScope::On(*db_);
    EXPECT_NE(in_outer, db_.get());
    EXPECT_EQ(Count(), 1);
    std::atomic<bool> committed{false};
    std::thread writer([&] {
      db_->Exec("INSERT INTO lines VALUES (2, 'b')");
      committed.store(true);
    });
    const bool wrote = vn::testing::Eventually([&] { return committed.load(); });
    EXPECT_TRUE(wrote) << "the write waited for the scope";
    writer.join();
    {
      ReadScope inner(*db_);
      EXPECT_EQ(&ReadScope::On(*db_), in_outer);
      EXPECT_EQ(Count(), 1) << "the inner scope left the snapshot";
    }
    EXPECT_EQ(&ReadScope::On(*db_), in_outer);
    EXPECT_EQ(Count(), 1);
  }
  EXPECT_EQ(&ReadScope::On(*db_), db_.get());
  EXPECT_EQ(Count(), 2);
}

// A scope belongs to its thread and its handle: another thread, or another
// handle on this thread, reads as if there were none.
TEST_P(ReadScopeTest, AScopeIsItsThreadsAndItsHandles) {
  std::unique_ptr<Database> other = OpenDB("other");
  ReadScope snapshot(*db_);
  EXPECT_EQ(&ReadScope::On(*other), other.get());
  Executor* elsewhere = nullptr;
  std::thread([&] { elsewhere = &ReadScope::On(*db_); }).join();
  EXPECT_EQ(elsewhere, db_.get());
  {
    ReadScope second(*other);
    EXPECT_NE(&ReadScope::On(*other), other.get());
    EXPECT_NE(&ReadScope::On(*db_), db_.get());
  }
  EXPECT_EQ(&ReadScope::On(*other), other.get());
}

VN_INSTANTIATE_ENGINES(ReadScopeTest);

}  // namespace
}  // namespace vn::dialect
