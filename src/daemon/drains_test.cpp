/*
 * Tests localTenantIDs and newDrainScheduler on the ticks fixture's control database, tenant
 * manager and clock. VN_INSTANTIATE_ENGINES runs every case once per engine. The specs here have
 * no due function, so each tick visits every local tenant. Passes run on the scheduler's workers,
 * so each test ticks once and then polls until nothing is running.
 */
#include "daemon/drains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "safe/safe.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "ticks/ticks_test_fixture.h"

namespace vn::daemon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vn::testing::Eventually;

class DrainsTest : public ticks::TicksFixture {};

TEST_P(DrainsTest, LocalTenantsOldestFirstWithoutSelfHostedOnes) {
  std::string a = NewTenant("a");
  // A data-plane URL makes the tenant self-hosted, so it must not appear between `a` and `b`.
  NewTenant("boxed", "https://box.example");
  std::string b = NewTenant("b");
  EXPECT_THAT(localTenantIDs(*control_), ElementsAre(a, b));
}

TEST_P(DrainsTest, PassesRunOnEachLocalTenantsStoreWithTheDaemonsTime) {
  std::string a = NewTenant("a");
  std::string boxed = NewTenant("boxed", "https://box.example");
  std::string b = NewTenant("b");

  std::mutex mu;
  std::map<std::string, std::string> store_of;  // tenant ID -> the store's tenant ID
  std::map<std::string, base::TimePoint> time_of;
  // Label and pass only: `due` stays empty, so no DueWork filtering applies.
  auto sched = newDrainScheduler({"test drain",
                                  [&](const base::Context&, const std::string& id, store::Store& store,
                                      base::TimePoint now, const drain::YieldFn&) {
                                    std::lock_guard<std::mutex> lock(mu);
                                    store_of[id] = store.TenantID();
                                    time_of[id] = now;
                                  }},
                                 *control_, *manager_, clock_.Fn());
  sched->Tick();
  // Two entries for three tenants: `boxed` must never reach the pass.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return store_of.size() == 2 && sched->Running() == 0;
  }));
  EXPECT_EQ(store_of[a], a);
  EXPECT_EQ(store_of[b], b);
  // The clock is not advanced between the tick and this check, so the pass's `now` equals it.
  EXPECT_EQ(time_of[a], clock_.Now());
  EXPECT_FALSE(sched->StateOf(boxed).has_value()) << "a self-hosted tenant is never queued";
  // The sweep closed what it opened: the drains alone keep no tenant open.
  EXPECT_EQ(manager_->OpenCount(), 0);
}

TEST_P(DrainsTest, FailuresAreLoggedAndTheOtherTenantsStillRun) {
  std::string failing = NewTenant("failing");
  std::string faulty = NewTenant("faulty");
  // Listed as a tenant, but the sweep refuses its ID before any pass runs.
  NewBrokenTenant("not-a-tenant-id");
  std::string fine = NewTenant("fine");

  vn::testing::LogCapture logs;
  // Baseline for the recovered-panic counter, which other tests may already have raised.
  const std::int64_t panics = safe::Recovered();
  std::atomic<int> fine_passes{0};
  auto sched = newDrainScheduler(
      {"test drain",
       [&](const base::Context&, const std::string& id, store::Store&, base::TimePoint, const drain::YieldFn&) {
         if (id == failing) throw base::Error("test: endpoint down");
         if (id == faulty) throw std::runtime_error("test: fault");
         ++fine_passes;
       }},
      *control_, *manager_, clock_.Fn());
  sched->Tick();
  // Waits until the failing, faulty and broken tenants have each finished, not merely until `fine`
  // ran.
  ASSERT_TRUE(Eventually([&] {
    return fine_passes == 1 && sched->Running() == 0 && sched->StateOf(failing) &&
           !sched->StateOf(failing)->in_flight && !sched->StateOf(faulty)->in_flight &&
           !sched->StateOf("not-a-tenant-id")->in_flight;
  }));
  // A base::Error is caught in the pass and logged in the "<label> (tenant <id>)" form.
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: test drain (tenant " + failing + "): test: endpoint down"));
  // Any other exception escapes the pass and is recovered by the sweep as a panic.
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("vigilnest: panic recovered in " + faulty + ": test: fault")));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("vigilnest: sweep tenant not-a-tenant-id: control: invalid tenant id")));
  // Exactly one recovery: the base::Error and the broken tenant's sweep error add none.
  EXPECT_EQ(safe::Recovered(), panics + 1);
}

VN_INSTANTIATE_ENGINES(DrainsTest);

}  // namespace
}  // namespace vn::daemon
