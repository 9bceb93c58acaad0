// Leases of long polls coming back from their park under the open-store
// ceiling: room is looked for and taken in one step, so a poll that finds
// room is never refused for the ceiling by an open that came in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "base/context.h"
#include "control/manager.h"
#include "control/manager_test_fixture.h"
#include "control/manager_test_peer.h"
#include "store/store.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/eventually.h"

namespace vn::control {
namespace {

using Peer = ManagerTestPeer;
using namespace std::chrono_literals;

// Longer than any test runs: these waits end because room appears, not
// because the grace does.
constexpr base::Duration kNoEnd = std::chrono::hours(1);

class ManagerResumeTest : public ManagerFixture {
 protected:
  // Opens the tenant's store, releases it and marks a poll parked on it.
  ParkMark ParkOn(const std::string& id) {
    manager_->Acquire(id).Release();
    return manager_->ParkScope(id);
  }

  std::future<Lease> ResumeAsync(const std::string& id) {
    return std::async(std::launch::async,
                      [this, id] { return manager_->AcquireAfterPark(id, kNoEnd, base::Context::Background()); });
  }
};

TEST_P(ManagerResumeTest, AnOpenInProgressHoldsItsRoomUntilItsStoreCloses) {
  manager_->SetScopeCeiling(1);
  std::string polled = NewTenant("polled"), swept = NewTenant("swept");
  ParkMark mark = ParkOn(polled);

  // A sweep opens another tenant: the parked store is evicted and the new
  // one is still opening, so it is in no table yet.
  dialect_->HoldNextOpen();
  std::latch in_sweep(1), end_sweep(1);
  std::thread sweep([&] {
    manager_->Sweep(swept, [&](store::Store&) {
      in_sweep.count_down();
      end_sweep.wait();
    });
  });
  dialect_->WaitOpenHeld();
  EXPECT_FALSE(Peer::IsOpen(*manager_, polled));
  EXPECT_EQ(manager_->OpenCount(), 0);
  // The open in progress has taken the only room.
  EXPECT_TRUE(manager_->ResumeWouldDisplaceParked(polled));
  EXPECT_FALSE(manager_->ResumeWouldDisplaceParked(swept));  // the one being opened

  std::future<Lease> resumed = ResumeAsync(polled);
  dialect_->ReleaseOpen();
  in_sweep.wait();
  // The sweep holds its store; the returning poll waits rather than being
  // refused, and opens once the sweep has closed it.
  EXPECT_TRUE(manager_->ResumeWouldDisplaceParked(polled));
  end_sweep.count_down();
  sweep.join();
  Lease lease = resumed.get();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.Store().TenantID(), polled);
  EXPECT_FALSE(Peer::IsOpen(*manager_, swept));
  EXPECT_EQ(Peer::RefCount(*manager_, polled), 1);
}

TEST_P(ManagerResumeTest, ReturningPollsTakeTheOneRoomInTurn) {
  manager_->SetScopeCeiling(1);
  std::string a = NewTenant("a"), b = NewTenant("b"), busy = NewTenant("busy");
  ParkMark mark_a = ParkOn(a);
  ParkMark mark_b = ParkOn(b);
  Lease held = manager_->Acquire(busy);  // closes b; a went when b opened
  ASSERT_EQ(manager_->OpenCount(), 1);

  std::future<Lease> first = ResumeAsync(a);
  std::future<Lease> second = ResumeAsync(b);
  // The only store is leased, so neither can open yet; released, its room
  // goes to one of them, and the other waits for that one's lease to end.
  held.Release();
  auto ready = [](std::future<Lease>& f) { return f.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(vn::testing::Eventually([&] { return ready(first) || ready(second); }));
  std::future<Lease>& winner = ready(first) ? first : second;
  std::future<Lease>& other = ready(first) ? second : first;
  Lease won = winner.get();
  ASSERT_TRUE(won);
  std::string won_id(won.Store().TenantID());
  won.Release();
  Lease next = other.get();
  ASSERT_TRUE(next);
  EXPECT_NE(std::string(next.Store().TenantID()), won_id);
  EXPECT_FALSE(Peer::IsOpen(*manager_, won_id));
  EXPECT_EQ(manager_->OpenCount(), 1);
}

TEST_P(ManagerResumeTest, WhenTheGraceEndsTheLeaseIsTakenAsAcquireWould) {
  struct Case {
    const char* name;
    bool other_leased;  // else the other store is unreferenced but parked
    bool cancelled;     // the poll's client went away; else a grace of 0
  };
  const Case cases[] = {
      {"leased, grace over", true, false},
      {"leased, client gone", true, true},
      {"parked, grace over", false, false},
      {"parked, client gone", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->SetScopeCeiling(1);
    std::string polled = NewTenant("polled"), other = NewTenant("other");
    ParkMark polled_mark = ParkOn(polled);
    Lease other_lease = manager_->Acquire(other);
    ParkMark other_mark;
    if (!c.other_leased) {
      other_lease.Release();
      other_mark = manager_->ParkScope(other);
    }
    ASSERT_TRUE(manager_->ResumeWouldDisplaceParked(polled));

    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    if (c.cancelled) ctx.Cancel();
    base::Duration grace = c.cancelled ? kNoEnd : base::Duration::zero();
    if (c.other_leased) {
      EXPECT_THROW_IS((void)manager_->AcquireAfterPark(polled, grace, ctx), ErrScopeCeiling);
      EXPECT_TRUE(Peer::IsOpen(*manager_, other));
    } else {
      Lease lease = manager_->AcquireAfterPark(polled, grace, ctx);
      EXPECT_EQ(lease.Store().TenantID(), polled);
      EXPECT_FALSE(Peer::IsOpen(*manager_, other));
    }
    other_mark.Unpark();
    other_lease.Release();
    polled_mark.Unpark();
    manager_->Close();
  }
}

TEST_P(ManagerResumeTest, AStoreStillOpenIsLeasedAtOnce) {
  manager_->SetScopeCeiling(1);
  std::string id = NewTenant();
  ParkMark mark = ParkOn(id);
  Lease lease = manager_->AcquireAfterPark(id, base::Duration::zero(), base::Context::Background());
  EXPECT_EQ(lease.Store().TenantID(), id);
  EXPECT_EQ(Peer::RefCount(*manager_, id), 1);
  EXPECT_EQ(Peer::Parked(*manager_, id), 1);
}

VN_INSTANTIATE_ENGINES(ManagerResumeTest);

}  // namespace
}  // namespace vn::control
