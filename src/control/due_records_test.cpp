// The due records: a tenant's record exists only while its store is closed,
// and says what the manager's schedule knew when it closed.
#include "control/due_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "control/manager_test_fixture.h"
#include "testing/errors.h"
#include "store/store.h"

namespace vn::control {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DueRecordsTest : public ManagerFixture {
 protected:
  std::int64_t Now() { return base::UnixSeconds(clock_.Now()); }
  std::optional<DueRecord> RecordOf(const std::string& id) {
    for (DueRecord& r : DueRecords(*control_)) {
      if (r.TenantID == id) return r;
    }
    return std::nullopt;
  }
  // A visit of `pass` that leaves the tenant's next work at `next`.
  void Visit(const std::string& pass, const std::string& id, std::optional<std::int64_t> next) {
    std::optional<DueWork::Visit> v = manager_->Due().Begin(pass, id, Now());
    ASSERT_TRUE(v);
    manager_->Due().Done(*v, next);
  }
};
VN_INSTANTIATE_ENGINES(DueRecordsTest);

TEST_P(DueRecordsTest, RecordsAreWrittenReplacedReadAndCleared) {
  EXPECT_THAT(DueRecords(*control_), IsEmpty());
  WriteDueRecords(*control_, {{"00000000000000b2", std::nullopt}, {"00000000000000a1", 60}});
  WriteDueRecords(*control_, {{"00000000000000b2", 0}});
  EXPECT_THAT(DueRecords(*control_),
              ElementsAre(DueRecord{"00000000000000a1", 60}, DueRecord{"00000000000000b2", 0}));
  ClearDueRecord(*control_, "00000000000000a1");
  ClearDueRecord(*control_, "00000000000000ff");
  EXPECT_THAT(DueRecords(*control_), ElementsAre(DueRecord{"00000000000000b2", 0}));
}

TEST_P(DueRecordsTest, AStoreHasARecordOnlyWhileClosedAndItSaysWhatWasDueThen) {
  WireDueRecords(*control_, *manager_);
  manager_->Due().Register("escalation");
  const std::string id = NewTenant();

  // A sweep opens and closes the store; the visit inside it was noted first.
  manager_->Sweep(id, [&](store::Store&) { Visit("escalation", id, Now() + 300); });
  EXPECT_EQ(RecordOf(id), (DueRecord{id, Now() + 300}));

  // Open for a request: no record, so a crash now leaves the tenant to be
  // visited after the restart.
  Lease lease = manager_->Acquire(id);
  EXPECT_EQ(RecordOf(id), std::nullopt);
  lease.Release();

  // The request touched it: closed for idleness, it is recorded as due.
  clock_.Advance(std::chrono::minutes(11));
  ASSERT_EQ(manager_->EvictIdle(), 1);
  EXPECT_EQ(RecordOf(id), (DueRecord{id, 0}));

  // Visited again and idle; the manager's close records it.
  lease = manager_->Acquire(id);
  Visit("escalation", id, std::nullopt);
  lease.Release();
  Visit("escalation", id, std::nullopt);
  manager_->Close();
  EXPECT_EQ(RecordOf(id), (DueRecord{id, std::nullopt}));

  // A dropped tenant's record goes with it.
  manager_ = NewManager(dialect_, TenantsRoot(), std::chrono::minutes(10), clock_.Fn(), {}, {});
  WireDueRecords(*control_, *manager_);
  EXPECT_FALSE(manager_->Due().Begin("escalation", id, Now()));
  manager_->Drop(id);
  EXPECT_EQ(RecordOf(id), std::nullopt);
}

TEST_P(DueRecordsTest, AStoreDoesNotOpenWhileItsRecordCannotBeCleared) {
  const std::string id = NewTenant();
  manager_->SetDueRecords({}, [](const std::string&) { throw base::Errorf("test: control database down"); });
  EXPECT_EQ(vn::testing::ErrorText([&] { (void)manager_->Acquire(id); }),
            "control: clear due record of tenant \"" + id + "\" before opening its store: test: control database down");
  EXPECT_EQ(manager_->OpenCount(), 0);
  manager_->SetDueRecords({}, [](const std::string&) {});
  EXPECT_TRUE(manager_->Acquire(id));
}

}  // namespace
}  // namespace vn::control
