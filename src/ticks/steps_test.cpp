// The escalation loop visits a tenant only while it has work: its steps say
// when they next have work, a request that used the store makes it due
// again, and an idle tenant's store is not opened at all.
#include "ticks/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "control/due_records.h"
#include "control/due_work.h"
#include "control/versions.h"
#include "dialect/database.h"
#include "store/store.h"
#include "ticks/loops.h"
#include "ticks/ticks_test_fixture.h"

namespace vn::ticks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ScheduledLoopTest : public TicksFixture {
 protected:
  // One step that records the tenants it visits and answers from `next_`
  // when it next has work there (absent: none).
  TenantSteps Steps() {
    return {{"step", "",
             [this](const base::Context&, const std::string& id, store::Store&, base::TimePoint) {
               visited_.push_back(id);
             },
             [this](store::Store& s, std::int64_t) -> std::optional<std::int64_t> {
               auto it = next_.find(s.TenantID());
               if (it == next_.end()) return std::nullopt;
               return it->second;
             }}};
  }
  std::vector<std::string> Run(const std::vector<std::string>& feeds = {std::string(kWebhookDrainLabel)}) {
    visited_.clear();
    RunTenantLoop(base::Context::Background(), *control_, *manager_, "escalation", Steps(), clock_.Now(), feeds);
    return visited_;
  }
  // Stops the manager as the daemon does at its end and starts another over
  // the same data, as the next start does.
  void Restart() {
    server_.reset();
    manager_->Close();
    control::Control& c = *control_;
    manager_ = control::NewManager(Dialect(), TenantsRoot(), std::chrono::minutes(10), clock_.Fn(), {},
                                   [&c](const std::string& id) { return c.TenantSelfHosted(id); });
    manager_->SetTenantExists([&c](const std::string& id) { return c.TenantExists(id); });
    control::WireDueRecords(c, *manager_);
    server_ = server::Server::New(c, *manager_, "api-1.1.0", "self-host", clock_.Fn());
  }
  std::int64_t Now() { return base::UnixSeconds(clock_.Now()); }

  std::vector<std::string> visited_;
  std::map<std::string, std::int64_t> next_;
};
VN_INSTANTIATE_ENGINES(ScheduledLoopTest);

class PruneControlTest : public TicksFixture {};

TEST_P(PruneControlTest, ForgetsReleasesNotSeenForAYear) {
  const std::int64_t now = base::UnixSeconds(clock_.Now());
  control::SeeClientVersion(*control_, "owner1", "ios", "old", now - 366 * 86400);
  control::SeeClientVersion(*control_, "owner1", "ios", "recent", now - 364 * 86400);
  LoopSettings settings;
  RunControlSteps(base::Context::Background(),
                  PruneControlSteps(LoopDeps{*control_, *manager_, server_->Departures(), settings}), clock_.Now());
  std::vector<std::string> kept;
  for (const control::VersionSeen& v : control::ClientVersions(*control_, "owner1")) kept.push_back(v.Version);
  EXPECT_THAT(kept, ElementsAre("recent"));
}
VN_INSTANTIATE_ENGINES(PruneControlTest);

TEST_P(PruneControlTest, TenantStepsRunInTheirOrder) {
  LoopSettings settings;
  std::vector<std::string> names;
  for (const TenantStep& s : PruneTenantSteps(LoopDeps{*control_, *manager_, server_->Departures(), settings})) {
    names.push_back(s.name);
  }
  EXPECT_THAT(names, ElementsAre("archive resolved alerts", "prune", "prune check history", "prune status phases",
                                 "prune maintenance windows"));
}

TEST_P(ScheduledLoopTest, AnIdleTenantIsVisitedOnceAndItsStoreStaysClosed) {
  const std::string idle = NewTenant("idle");
  const std::string busy = NewTenant("busy");
  next_[busy] = Now();
  EXPECT_THAT(Run(), ElementsAre(idle, busy));
  const std::int64_t opens = manager_->Counters().StoreOpens;
  EXPECT_THAT(Run(), ElementsAre(busy));
  EXPECT_THAT(Run(), ElementsAre(busy));
  // Only the busy tenant's store was opened again, and nothing stays open.
  EXPECT_EQ(manager_->Counters().StoreOpens, opens + 2);
  EXPECT_EQ(manager_->OpenCount(), 0);
}

TEST_P(ScheduledLoopTest, ATenantIsVisitedAgainWhenItsWorkFallsDueOrARequestUsedIt) {
  const std::string later = NewTenant("later");
  const std::string touched = NewTenant("touched");
  next_[later] = Now() + 60;
  EXPECT_THAT(Run(), UnorderedElementsAre(later, touched));
  EXPECT_THAT(Run(), IsEmpty());
  { control::Lease lease = manager_->Acquire(touched); }
  EXPECT_THAT(Run(), ElementsAre(touched));
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_THAT(Run(), ElementsAre(later));
}

TEST_P(ScheduledLoopTest, AVisitedTenantIsDueForTheDrainsItFeeds) {
  const std::string id = NewTenant();
  control::DueWork& due = manager_->Due();
  std::optional<control::DueWork::Visit> drain = due.Begin(std::string(kWebhookDrainLabel), id, Now());
  due.Done(*drain, std::nullopt);
  ASSERT_FALSE(due.Begin(std::string(kWebhookDrainLabel), id, Now()));
  Run();
  EXPECT_TRUE(due.Begin(std::string(kWebhookDrainLabel), id, Now()));
}

TEST_P(ScheduledLoopTest, AfterARestartIdleStoresStayClosedAndDueWorkIsStillDone) {
  control::WireDueRecords(*control_, *manager_);
  const std::string idle = NewTenant("idle");
  const std::string later = NewTenant("later");
  const std::string used = NewTenant("used");
  next_[later] = Now() + 60;
  EXPECT_THAT(Run({}), ElementsAre(idle, later, used));
  // A request leaves work; its store is still open at the stop.
  { control::Lease lease = manager_->Acquire(used); }
  // Its store never opened, so nothing was recorded for it.
  const std::string unrecorded = NewTenant("unrecorded");

  Restart();
  const std::int64_t opens = manager_->Counters().StoreOpens;
  EXPECT_THAT(Run({}), ElementsAre(used, unrecorded));
  EXPECT_EQ(manager_->Counters().StoreOpens, opens + 2);
  EXPECT_EQ(manager_->OpenCount(), 0);
  EXPECT_THAT(Run({}), IsEmpty());
  clock_.Advance(std::chrono::seconds(60));
  next_.erase(later);  // its work is done by this visit
  EXPECT_THAT(Run({}), ElementsAre(later));

  // A request on an idle tenant after the restart makes it due again.
  { control::Lease lease = manager_->Acquire(idle); }
  EXPECT_THAT(Run({}), ElementsAre(idle));
}

TEST_P(ScheduledLoopTest, AStoreThatCannotOpenStaysDue) {
  NewBrokenTenant("not-a-tenant-id");
  const std::string fine = NewTenant();
  EXPECT_THAT(Run(), ElementsAre(fine));
  EXPECT_THAT(Run(), IsEmpty());
  EXPECT_TRUE(manager_->Due().Begin("escalation", "not-a-tenant-id", Now()));
}

TEST_P(ScheduledLoopTest, TheRealStepsLeaveATenantWithNothingToWatchIdle) {
  const std::string quiet = NewTenant("quiet");
  const std::string firing = NewTenant("firing");
  {
    control::Lease lease = manager_->Acquire(firing);
    store::Store& s = lease.Store();
    s.CreateProject("web", 1);
    s.DB().Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) "
                "VALUES ('web', 'all', '{\"match\":{\"min_level\":100}}', 0, 0)");
    // Seen as the loop runs, below: still firing then.
    s.Ingest({"web", "api", true}, "boom", 500, {}, {}, Now() + 660);
  }
  // Idle long enough to be closed, like any store nobody used for a while.
  clock_.Advance(std::chrono::seconds(660));
  manager_->EvictIdle();
  ASSERT_EQ(manager_->OpenCount(), 0);
  const TenantSteps steps = EscalationSteps(LoopDeps{*control_, *manager_, server_->Departures(), LoopSettings{}});
  auto run = [&] {
    const std::int64_t opens = manager_->Counters().StoreOpens;
    RunTenantLoop(base::Context::Background(), *control_, *manager_, "escalation", steps, clock_.Now());
    return manager_->Counters().StoreOpens - opens;
  };
  EXPECT_EQ(run(), 2);  // first run: both are looked at
  EXPECT_EQ(run(), 1);  // then only the one with an open alert
  EXPECT_EQ(manager_->OpenCount(), 0);
}

}  // namespace
}  // namespace vn::ticks
