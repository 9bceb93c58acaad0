#include "store/ingest_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/eventually.h"

namespace vn::store::internal {
namespace {

// A group function whose first call waits until the test lets it go, so
// that later callers queue up behind it.
class Gate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

// Runs one single-item request and answers its group's failure, if any.
std::exception_ptr RunOne(IngestWriter& writer, const IngestWriter::WriteGroup& write, void* work = nullptr) {
  IngestTicket t;
  t.size = 1;
  t.work = work;
  writer.Run(t, write);
  return t.group_error;
}

struct Recorded {
  std::mutex mu;
  std::vector<std::vector<int>> groups;  // the work ids of each group, in order
};

TEST(IngestWriter, RequestsThatQueueWhileAGroupIsWrittenGoTogetherInTheNext) {
  IngestWriter writer;
  Gate gate;
  Recorded rec;
  const IngestWriter::WriteGroup write = [&](std::span<IngestTicket* const> group) {
    std::vector<int> ids;
    for (IngestTicket* t : group) ids.push_back(*static_cast<int*>(t->work));
    {
      std::lock_guard<std::mutex> lock(rec.mu);
      rec.groups.push_back(ids);
    }
    if (ids.front() == 0) gate.Hold();
  };

  std::vector<int> ids{0, 1, 2, 3, 4};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { RunOne(writer, write, &ids[0]); });
  gate.WaitHeld();
  std::atomic<int> queued{0};
  for (int i = 1; i <= 4; ++i) {
    threads.emplace_back([&, i] {
      ++queued;
      EXPECT_FALSE(RunOne(writer, write, &ids[static_cast<std::size_t>(i)]));
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return queued.load() == 4; }));
  // Every later caller is queued behind the held group before it ends.
  ASSERT_TRUE(testing::Eventually([&] { return writer.QueuedForTest() == 5; }));
  gate.Open();
  for (std::thread& t : threads) t.join();

  ASSERT_EQ(rec.groups.size(), 2u);
  EXPECT_EQ(rec.groups[0], std::vector<int>{0});
  std::vector<int> second = rec.groups[1];
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<int>{1, 2, 3, 4}));
}

TEST(IngestWriter, AGroupIsBoundedButNeverSplitsATicket) {
  IngestWriter writer;
  Gate gate;
  Recorded rec;
  const IngestWriter::WriteGroup write = [&](std::span<IngestTicket* const> group) {
    std::vector<int> sizes;
    for (IngestTicket* t : group) sizes.push_back(static_cast<int>(t->size));
    {
      std::lock_guard<std::mutex> lock(rec.mu);
      rec.groups.push_back(sizes);
    }
    if (sizes.front() == 1) gate.Hold();
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] { RunOne(writer, write); });
  gate.WaitHeld();
  const std::size_t big = IngestWriter::kMaxGroupItems / 2 + 1;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      IngestTicket t;
      t.size = big;
      writer.Run(t, write);
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return writer.QueuedForTest() == 4; }));
  gate.Open();
  for (std::thread& t : threads) t.join();
  // Two of the big tickets exceed the bound together: each writes alone.
  ASSERT_EQ(rec.groups.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(rec.groups[i], std::vector<int>{static_cast<int>(big)});
}

TEST(IngestWriter, AFailedGroupFailsEachOfItsTicketsAndTheNextGroupStillRuns) {
  IngestWriter writer;
  Gate gate;
  std::atomic<int> calls{0};
  const IngestWriter::WriteGroup write = [&](std::span<IngestTicket* const> group) {
    if (calls++ == 0) {
      gate.Hold();
      return;
    }
    if (group.size() > 1) throw base::Error::Sentinel("test: commit failed");
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] { EXPECT_FALSE(RunOne(writer, write)); });
  gate.WaitHeld();
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (RunOne(writer, write)) ++failed;
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return writer.QueuedForTest() == 4; }));
  gate.Open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 3);

  // The writer is free again.
  EXPECT_FALSE(RunOne(writer, write));
}

// The writer wakes its group's requests as a tree: whatever the group's
// size, each request hears its group's result once, sees what the group
// wrote into its work, and returns; a failure reaches every one of them.
TEST(IngestWriter, EveryRequestOfAGroupHearsItsResultWhateverTheGroupsSize) {
  for (int queued : {1, 2, 3, 4, 5, 8, 40}) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(fmt::format("{} queued, fail {}", queued, fail));
      IngestWriter writer;
      Gate gate;
      std::atomic<int> groups{0};
      const IngestWriter::WriteGroup write = [&](std::span<IngestTicket* const> group) {
        if (groups++ == 0) {
          gate.Hold();
          return;
        }
        for (IngestTicket* t : group) *static_cast<int*>(t->work) = static_cast<int>(group.size());
        if (fail) throw base::Error::Sentinel("test: commit failed");
      };
      std::vector<std::thread> threads;
      threads.emplace_back([&] { RunOne(writer, write); });
      gate.WaitHeld();
      std::atomic<int> heard{0}, failed{0}, saw_group{0};
      for (int i = 0; i < queued; ++i) {
        threads.emplace_back([&] {
          int written = 0;
          const std::exception_ptr error = RunOne(writer, write, &written);
          ++heard;
          if (error) ++failed;
          if (written == queued) ++saw_group;
        });
      }
      ASSERT_TRUE(testing::Eventually([&] { return writer.QueuedForTest() == static_cast<std::size_t>(queued) + 1; }));
      gate.Open();
      // A request left asleep would hang the joins: fail (and end) instead.
      ASSERT_TRUE(testing::Eventually([&] { return heard.load() == queued; })) << heard.load() << " heard";
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(groups.load(), 2);
      EXPECT_EQ(saw_group.load(), queued);
      EXPECT_EQ(failed.load(), fail ? queued : 0);
      EXPECT_EQ(writer.QueuedForTest(), 0u);
    }
  }
}

}  // namespace
}  // namespace vn::store::internal
