/*
 * Tests the per-tenant store manager on each database engine. They cover the order of checks in
 * Acquire, Sweep and Drop, and leases that share one reference-counted store per tenant. They also
 * cover the hard and soft open-store ceilings with the order in which stores are evicted, parking,
 * idle eviction, cache trimming, and drops whose failed erases are retried on a timer. Tests drive
 * time through the fixture's fake clock and timer source, read internal state through
 * ManagerTestPeer, and count opens, evictions and drops through the manager's counters and the
 * test dialect. Latches and threads check that concurrent leases, sweeps and drops leave
 * consistent counts.
 */
#include "control/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "credential/sealing.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "control/control.h"
#include "control/manager_test_fixture.h"
#include "control/manager_test_peer.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/driver_error.h"
#include "store/sealing.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;
using Peer = ManagerTestPeer;
using namespace std::chrono_literals;

// Pins the exact sentinel texts, since callers and other tests compare error strings built from
// them.
TEST(ManagerErrors, SentinelTexts) {
  EXPECT_EQ(ErrInvalidTenantID.Message(), "control: invalid tenant id");
  EXPECT_EQ(ErrSelfHosted.Message(), "control: tenant's data plane is self-hosted; no local store");
  EXPECT_EQ(ErrTenantDropping.Message(), "control: tenant is being dropped");
  EXPECT_EQ(ErrTenantGone.Message(), "control: tenant does not exist");
  EXPECT_EQ(ErrScopeCeiling.Message(), "control: too many tenants open; retry shortly");
  EXPECT_EQ(ErrNotPostgres.Message(), "control: not a PostgreSQL control plane");
}

// Each row pairs a server's maximum and reserved connection counts with the ceiling expected from
// them; the smallest expectation is 1, which also covers the 12/3 and 0/0 rows.
TEST(ManagerCeiling, FromConnectionLimits) {
  struct Case {
    std::int64_t max, reserved;
    int want;
  } cases[] = {{100, 3, 43}, {20, 3, 3}, {12, 3, 1}, {300, 3, 133}, {1000, 3, 448}, {0, 0, 1}};
  for (const Case& c : cases) {
    // Labels a failing row with its inputs, for example "20/3".
    SCOPED_TRACE(::testing::Message() << c.max << "/" << c.reserved);
    EXPECT_EQ(ScopeCeilingFromLimits(c.max, c.reserved), c.want);
  }
}

// Parameterised fixture; VN_INSTANTIATE_ENGINES at the end instantiates it, so every TEST_P below
// runs once per engine that macro supplies.
class ManagerTest : public ManagerFixture {};

// --- Tenant IDs and refusals --------------------------------------------------

TEST_P(ManagerTest, InvalidIDsAreRefusedBeforeStorageIsTouched) {
  // The IDs are too short, too long, uppercase, and a path, so only a 16-character lowercase hex
  // ID like the one at the end passes.
  for (const char* id : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "../../etc/passwd"}) {
    SCOPED_TRACE(id);
    // The invalid-ID message quotes the offending ID after the sentinel text.
    EXPECT_EQ(ErrorText([&] { (void)manager_->Acquire(id); }),
              std::string("control: invalid tenant id: \"") + id + "\"");
    EXPECT_THROW_IS(manager_->Sweep(id, [](store::Store&) {}), ErrInvalidTenantID);
    EXPECT_THROW_IS(manager_->Drop(id), ErrInvalidTenantID);
    EXPECT_THROW_IS(Peer::TenantDir(*manager_, id), ErrInvalidTenantID);
  }
  // Refusal happens before any directory is made: not even the tenants root exists afterwards.
  EXPECT_FALSE(std::filesystem::exists(TenantsRoot()));
  EXPECT_EQ(manager_->OpenCount(), 0);
  EXPECT_EQ(dialect_->Drops(), 0);
  // For a valid ID the manager's tenant directory is exactly the dialect's layout under the root.
  EXPECT_EQ(Peer::TenantDir(*manager_, "0123456789abcdef"), Dialect()->TenantDir(TenantsRoot(), "0123456789abcdef"));
}

// The predicate passed last decides which tenants are self-hosted; it accepts a malformed ID, so
// getting ErrSelfHosted rather than ErrInvalidTenantID proves the self-hosted test runs first.
TEST_P(ManagerTest, SelfHostedTestRunsBeforeTheIDCheck) {
  auto m = NewManager(dialect_, TenantsRoot(), 10min, clock_.Fn(), nullptr,
                      [](const std::string& id) { return id == "NOT-AN-ID" || id == "00000000000000aa"; });
  EXPECT_EQ(ErrorText([&] { (void)m->Acquire("NOT-AN-ID"); }),
            "control: tenant's data plane is self-hosted; no local store");
  // A well-formed self-hosted ID is refused the same way by both Acquire and Sweep.
  EXPECT_THROW_IS((void)m->Acquire("00000000000000aa"), ErrSelfHosted);
  EXPECT_THROW_IS(m->Sweep("00000000000000aa", [](store::Store&) {}), ErrSelfHosted);

  // A tenant registered with a URL is treated as self-hosted by the fixture's manager, and nothing
  // is opened for it.
  std::string box = NewTenant("box", "https://box.example");
  EXPECT_THROW_IS((void)manager_->Acquire(box), ErrSelfHosted);
  EXPECT_EQ(manager_->OpenCount(), 0);
}

TEST_P(ManagerTest, UnregisteredTenantIsGone) {
  // A valid but unregistered ID is refused with ErrTenantGone, quoting the ID, and no storage is
  // created.
  EXPECT_EQ(ErrorText([&] { (void)manager_->Acquire("0123456789abcdef"); }),
            "control: tenant does not exist: \"0123456789abcdef\"");
  EXPECT_THROW_IS(manager_->Sweep("0123456789abcdef", [](store::Store&) {}), ErrTenantGone);
  EXPECT_FALSE(StorageExists("0123456789abcdef"));
  // Without the control-row requirement the store opens.
  Lease lease = Peer::AcquireUnregistered(*manager_, "0123456789abcdef");
  EXPECT_EQ(lease.Store().TenantID(), "0123456789abcdef");
}

TEST_P(ManagerTest, FailingRegistrationCheckIsWrapped) {
  // A sentinel thrown from the registration lookup is wrapped with context yet still matches the
  // original via EXPECT_THROW_IS, so callers can test for it.
  const base::Error boom = base::Error::Sentinel("test: control db down");
  manager_->SetTenantExists([&](const std::string&) -> bool { throw boom; });
  std::string err = ErrorText([&] { (void)manager_->Acquire("0123456789abcdef"); });
  EXPECT_EQ(err, "control: look up tenant \"0123456789abcdef\" before opening its store: test: control db down");
  EXPECT_THROW_IS((void)manager_->Acquire("0123456789abcdef"), boom);
  // The failed lookup leaves nothing open.
  EXPECT_EQ(manager_->OpenCount(), 0);

  manager_->SetTenantExists(nullptr);  // no check: every tenant counts as registered
  Lease lease = manager_->Acquire("0123456789abcdef");
  EXPECT_EQ(manager_->OpenCount(), 1);
}

// --- Leases -------------------------------------------------------------------

TEST_P(ManagerTest, LeaseOpensOnceAndReleaseRunsOnce) {
  // NewTenant registers a fresh tenant and returns its ID.
  std::string id = NewTenant();
  Lease a = manager_->Acquire(id);
  EXPECT_EQ(a.Store().TenantID(), id);
  // Acquire stamps last use with the current clock time.
  EXPECT_EQ(Peer::LastUsed(*manager_, id), clock_.Now());
  Lease b = manager_->Acquire(id);
  // A second lease shares the same store object and bumps the reference count rather than opening
  // again.
  EXPECT_EQ(&a.Store(), &b.Store());
  EXPECT_EQ(Peer::RefCount(*manager_, id), 2);
  EXPECT_EQ(manager_->Counters().StoreOpens, 1);

  clock_.Advance(5s);
  // Release is idempotent: the second call must not drop the count to zero, and the released lease
  // converts to false.
  a.Release();
  a.Release();
  EXPECT_FALSE(a);
  EXPECT_EQ(Peer::RefCount(*manager_, id), 1);
  // Releasing also stamps last use, five seconds after the acquire here.
  EXPECT_EQ(Peer::LastUsed(*manager_, id), clock_.Now());

  // Moving a lease transfers its hold without changing the count; assigning an empty lease then
  // releases it.
  Lease moved = std::move(b);
  EXPECT_EQ(Peer::RefCount(*manager_, id), 1);
  moved = Lease();
  EXPECT_EQ(Peer::RefCount(*manager_, id), 0);
  // Releasing never closes.
  EXPECT_EQ(manager_->OpenCount(), 1);
  // Releasing an empty moved-to lease is a no-op.
  moved.Release();
  EXPECT_EQ(Peer::RefCount(*manager_, id), 0);
}

TEST_P(ManagerTest, ConcurrentFirstLeasesOpenTheStoreOnce) {
  std::string id = NewTenant();
  constexpr int kCallers = 16;
  // The latch holds every thread until all 16 have arrived, so the first Acquire calls really
  // race.
  std::latch start(kCallers);
  std::vector<Lease> leases(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      leases[i] = manager_->Acquire(id);
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one open despite 16 racing callers, and every lease points at the same store.
  EXPECT_EQ(manager_->Counters().StoreOpens, 1);
  EXPECT_EQ(manager_->OpenCount(), 1);
  EXPECT_EQ(Peer::RefCount(*manager_, id), kCallers);
  for (const Lease& l : leases) EXPECT_EQ(&l.Store(), &leases[0].Store());
  // Destroying the leases releases them all, returning the count to zero.
  leases.clear();
  EXPECT_EQ(Peer::RefCount(*manager_, id), 0);
}

TEST_P(ManagerTest, AnOpenIsCountedEvenWhenTheLeaseIsThenRefused) {
  std::string id = NewTenant();
  const base::Error plan_down = base::Error::Sentinel("plan read failed");
  // The quota resolver runs after the store opens; making it throw shows the lease is refused
  // after a successful open.
  manager_->SetQuotaResolver([&](const std::string&) -> Quota { throw plan_down; });
  EXPECT_THROW_IS((void)manager_->Acquire(id), plan_down);
  // The refused store is closed, yet both the attempt and the open are still counted.
  EXPECT_EQ(manager_->OpenCount(), 0) << "the refused store is closed again";
  EXPECT_EQ(manager_->Counters().StoreOpens, 1);
  EXPECT_EQ(manager_->Counters().StoreOpenAttempts, 1);
}

TEST_P(ManagerTest, PlanLimitsAreAppliedAtOpenAndRefreshed) {
  std::string id = NewTenant();
  // SetQuota records a plan's quota for the tenant in the fixture; the free plan's limits show up
  // on the store at open.
  SetQuota(id, PlanFor("free").Quota());
  Lease lease = manager_->Acquire(id);
  EXPECT_EQ(lease.Store().MaxAlerts(), 1000);
  EXPECT_EQ(lease.Store().MaxProjects(), 5);
  ASSERT_NE(lease.Store().CurrentCheckQuota(), nullptr);
  EXPECT_EQ(*lease.Store().CurrentCheckQuota(), PlanFor("free").CheckQuota());

  // Changing the stored quota has no effect until RefreshQuota pushes it into the open store.
  SetQuota(id, PlanFor("pro").Quota());
  manager_->RefreshQuota(id);
  EXPECT_EQ(lease.Store().MaxAlerts(), 50000);
  EXPECT_EQ(lease.Store().MaxLogs(), 2000000);
  EXPECT_EQ(lease.Store().CurrentCheckQuota()->MinIntervalSeconds, 15);

  // A tenant that is not open is not opened by a refresh.
  std::string other = NewTenant();
  // Refreshing a tenant that is not open must not open it.
  manager_->RefreshQuota(other);
  EXPECT_FALSE(Peer::IsOpen(*manager_, other));

  // The store takes whatever the resolver returns, including a zero alert limit.
  manager_->SetQuotaResolver([](const std::string&) { return PlanFor("enterprise").Quota(); });
  manager_->RefreshQuota(id);
  EXPECT_EQ(lease.Store().MaxAlerts(), 0);
}

// Stores a relay secret sealed under the key `m` holds in the tenant's store.
void SealRelaySecret(Manager& m, const std::string& id) {
  // Opens the tenant under `m`, so the store has whatever key `m` has installed, and writes one
  // relay row whose secret the store test peer seals to that table, row and column.
  Lease lease = m.Acquire(id);
  lease.Store().DB().Exec(
      "INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://r', ?, 1)",
      {store::StoreTestPeer::sealBound(lease.Store(), "relay_config", "1", "secret", "relay-secret")});
}

TEST_P(ManagerTest, SecretKeyIsInstalledBeforeAStoreIsPublished) {
  // A 32-byte key; the same bytes are reused later to unlock the store from a second manager.
  const std::string key(32, 'k');
  std::string id = NewTenant();
  manager_->SetSecretKey(key);
  SealRelaySecret(*manager_, id);
  // Closing the first manager releases the store files so another manager can open them.
  manager_->Close();

  // A keyless manager refuses the sealed store and leaves nothing open.
  auto keyless = NewManager(Dialect(), TenantsRoot(), 10min, clock_.Fn(), nullptr, nullptr);
  try {
    (void)keyless->Acquire(id);
    ADD_FAILURE() << "keyless open succeeded";
  } catch (const base::Error& e) {
    // The refusal is identified by store::IsSealedWithoutKey rather than by text.
    EXPECT_TRUE(store::IsSealedWithoutKey(e)) << e.what();
  }
  EXPECT_EQ(keyless->OpenCount(), 0);
  // The store itself opened; the refusal came after, at the key.
  EXPECT_EQ(keyless->Counters().StoreOpens, 1);

  // Once the same key is installed, the sealed store opens.
  keyless->SetSecretKey(key);
  Lease lease = keyless->Acquire(id);
  // Removing the key is tried on every open store; the sealed one refuses.
  try {
    // An empty key means removal; it is tried on each open store and the sealed one throws, so the
    // key stays.
    keyless->SetSecretKey("");
    ADD_FAILURE() << "key removal over sealed data succeeded";
  } catch (const base::Error& e) {
    EXPECT_TRUE(store::IsSealedWithoutKey(e)) << e.what();
  }
  lease.Release();
  keyless->Close();
}

TEST_P(ManagerTest, CheckSecretKeyInstallsNothing) {
  // The typo differs from the key only in its last byte, so the check must compare the whole key.
  const std::string key(32, 'k'), typo = std::string(31, 'k') + "j";
  std::string id = NewTenant();
  manager_->SetSecretKey(key);
  SealRelaySecret(*manager_, id);
  // An open store is checked in place; its holds and last use stay.
  base::TimePoint used = Peer::LastUsed(*manager_, id);
  clock_.Advance(5s);
  // The right key passes and the wrong one throws ErrWrongSecretKey, both against the already-open
  // store.
  manager_->CheckSecretKey(id, key);
  EXPECT_THROW_IS(manager_->CheckSecretKey(id, typo), credential::ErrWrongSecretKey);
  // Checking takes no lasting hold and does not stamp last use, even after the clock moved five
  // seconds.
  EXPECT_EQ(Peer::RefCount(*manager_, id), 0);
  EXPECT_EQ(Peer::LastUsed(*manager_, id), used);
  manager_->Close();

  // A store that is not open is opened beside the table and closed again.
  auto keyless = NewManager(Dialect(), TenantsRoot(), 10min, clock_.Fn(), nullptr, nullptr);
  // On a manager where the store is not open, each check opens it outside the open-store table and
  // closes it again.
  keyless->CheckSecretKey(id, key);
  EXPECT_THROW_IS(keyless->CheckSecretKey(id, typo), credential::ErrWrongSecretKey);
  EXPECT_THROW_IS(keyless->CheckSecretKey("0123456789ABCDEF", key), ErrInvalidTenantID);
  EXPECT_EQ(keyless->OpenCount(), 0);
  // Two opens: one per check with a valid ID; the uppercase ID is refused before any open.
  EXPECT_EQ(keyless->Counters().StoreOpens, 2);
  keyless->Close();
}

TEST_P(ManagerTest, SecretKeyFailureKeepsItsType) {
  std::string id = NewTenant();
  Lease lease = manager_->Acquire(id);
  // The keyless probe reads this table; without it the engine refuses.
  lease.Store().DB().Exec("DROP TABLE issue_trackers");
  try {
    manager_->SetSecretKey("");
    ADD_FAILURE() << "the probe succeeded";
  } catch (const base::Error& e) {
    // The engine's DriverError must still be reachable through As after the manager wraps it.
    EXPECT_NE(e.As<dialect::DriverError>(), nullptr) << "the engine's error lost its type: " << e.what();
  }
}

// --- The ceiling --------------------------------------------------------------

TEST_P(ManagerTest, HardCeilingRefusesWhenEveryStoreIsLeased) {
  // A hard ceiling of two open stores.
  manager_->SetScopeCeiling(2);
  std::string a = NewTenant("a"), b = NewTenant("b"), c = NewTenant("c");
  Lease la = manager_->Acquire(a);
  Lease lb = manager_->Acquire(b);
  // With both open stores leased there is nothing to evict, so a third tenant is refused by both
  // Acquire and Sweep and stays closed.
  EXPECT_EQ(ErrorText([&] { (void)manager_->Acquire(c); }), "control: too many tenants open; retry shortly");
  EXPECT_THROW_IS(manager_->Sweep(c, [](store::Store&) {}), ErrScopeCeiling);
  EXPECT_FALSE(Peer::IsOpen(*manager_, c));

  // Releasing b makes it an eviction candidate; opening c evicts it, keeps a, and counts one
  // eviction.
  lb.Release();
  Lease lc = manager_->Acquire(c);
  EXPECT_EQ(manager_->OpenCount(), 2);
  EXPECT_FALSE(Peer::IsOpen(*manager_, b));
  EXPECT_TRUE(Peer::IsOpen(*manager_, a));
  EXPECT_EQ(manager_->Counters().StoreEvictions, 1);
}

TEST_P(ManagerTest, SoftCeilingEvictsButNeverRefuses) {
  // The soft limit of one only guides eviction: two leased stores both stay open and neither
  // Acquire throws.
  manager_->SetMaxOpenScopes(1);
  std::string a = NewTenant("a"), b = NewTenant("b");
  Lease la = manager_->Acquire(a);
  Lease lb = manager_->Acquire(b);
  EXPECT_EQ(manager_->OpenCount(), 2);
}

TEST_P(ManagerTest, CeilingOfZeroOrLessIsNone) {
  for (int n : {0, -5}) {
    SCOPED_TRACE(n);
    // Setting 1 first shows that a value of zero or less clears an existing ceiling rather than
    // being ignored.
    manager_->SetScopeCeiling(1);
    manager_->SetScopeCeiling(n);
    std::vector<Lease> leases;
    // Under the ceiling of 1 the second would be refused.
    for (int i = 0; i < 2; ++i) leases.push_back(manager_->Acquire(NewTenant()));
    EXPECT_EQ(manager_->OpenCount(), 2);
    leases.clear();
    // Closing between passes starts the next value with nothing open.
    manager_->Close();
  }
}

TEST_P(ManagerTest, ParkedStoreIsEvictedLast) {
  manager_->SetScopeCeiling(2);
  std::string parked = NewTenant("parked"), fresh = NewTenant("fresh"), third = NewTenant("third");
  // Opened and released at t0, then parked.
  manager_->Acquire(parked).Release();
  ParkMark mark = manager_->ParkScope(parked);
  EXPECT_EQ(Peer::Parked(*manager_, parked), 1);
  clock_.Advance(1min);
  // `fresh` is last used at t0+1min, so by last use alone `parked` would be the one evicted.
  manager_->Acquire(fresh).Release();  // used more recently than `parked`

  // Opening `third` needs a slot; the unparked `fresh` is evicted even though it is warmer.
  Lease l = manager_->Acquire(third);
  EXPECT_TRUE(Peer::IsOpen(*manager_, parked));
  EXPECT_FALSE(Peer::IsOpen(*manager_, fresh));

  // With only parked stores left unreferenced, a parked one goes.
  l.Release();
  // Now `parked` (last use t0) and `third` (t0+1min) are both parked and unreferenced, so opening
  // `fresh` evicts the colder, `parked`.
  ParkMark mark3 = manager_->ParkScope(third);
  Lease lf = manager_->Acquire(fresh);
  EXPECT_EQ(manager_->OpenCount(), 2);
  EXPECT_FALSE(Peer::IsOpen(*manager_, parked));  // the colder of the two parked
  EXPECT_TRUE(Peer::IsOpen(*manager_, third));
}

TEST_P(ManagerTest, SweepOnlyStoreIsEvictedFirst) {
  manager_->SetScopeCeiling(2);
  std::string swept = NewTenant("swept"), leased = NewTenant("leased"), third = NewTenant("third");
  // `leased` is last used at t0; everything else below is an hour later.
  manager_->Acquire(leased).Release();
  clock_.Advance(1h);
  // A store only sweeps have used has the zero last use; one that such a
  // sweep leaves unreferenced is closed by the sweep itself, so stand in
  // for the moment between the two.
  manager_->Acquire(swept).Release();
  // The zero time point is older than any real use, so `swept` becomes the first candidate, ahead
  // of `leased`.
  Peer::SetLastUsed(*manager_, swept, base::TimePoint{});
  Lease l3 = manager_->Acquire(third);
  EXPECT_FALSE(Peer::IsOpen(*manager_, swept));
  EXPECT_TRUE(Peer::IsOpen(*manager_, leased));

  // While a sweep holds it, the store is not a candidate.
  std::latch in_sweep(1), finish(1);
  l3.Release();
  std::thread sweeper([&] {
    manager_->Sweep(swept, [&](store::Store&) {
      in_sweep.count_down();
      finish.wait();
    });
  });
  // Before the sweep opened `swept`, `leased` (t0) and `third` (t0+1h) were open; the colder
  // `leased` was evicted.
  in_sweep.wait();
  // The sweep's open leaves last use at zero.
  EXPECT_EQ(Peer::LastUsed(*manager_, swept), base::TimePoint{});
  EXPECT_EQ(manager_->OpenCount(), 2);  // `leased` made room for it
  EXPECT_FALSE(Peer::IsOpen(*manager_, leased));
  finish.count_down();
  sweeper.join();
  // After the callback returns, the sweep closes the store it opened and left unreferenced.
  EXPECT_FALSE(Peer::IsOpen(*manager_, swept));
}

// --- Sweeps -------------------------------------------------------------------

TEST_P(ManagerTest, SweepOpensAndClosesAStoreThatWasNotOpen) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(NewTenant());
  // Only ids[0] is leased; the other four are not open when swept.
  Lease held = manager_->Acquire(ids[0]);
  base::TimePoint stamped = Peer::LastUsed(*manager_, ids[0]);
  clock_.Advance(1min);
  int before = manager_->OpenCount();
  for (const std::string& id : ids) {
    bool ran = false;
    manager_->Sweep(id, [&](store::Store& s) {
      ran = true;
      EXPECT_EQ(s.TenantID(), id);
      // Inside the callback the sweep holds a reference, so the store cannot be evicted under it.
      EXPECT_GE(Peer::RefCount(*manager_, id), 1);
    });
    EXPECT_TRUE(ran);
  }
  // The four stores the sweeps opened were closed again, so the open count is back to its earlier
  // value.
  EXPECT_EQ(manager_->OpenCount(), before);
  EXPECT_TRUE(Peer::IsOpen(*manager_, ids[0]));
  EXPECT_EQ(Peer::LastUsed(*manager_, ids[0]), stamped);  // a sweep never moves it
  EXPECT_EQ(manager_->Counters().StoreEvictions, 0);
  // Five opens: one for the lease on ids[0] and one for each of the four other sweeps; sweeping
  // ids[0] reused its open store.
  EXPECT_EQ(manager_->Counters().StoreOpens, 5);
}

TEST_P(ManagerTest, LeaseTakenDuringASweepKeepsTheStoreOpen) {
  std::string id = NewTenant();
  Lease lease;
  manager_->Sweep(id, [&](store::Store&) {
    // A lease taken inside the sweep stamps last use, so the store counts as used by a request.
    lease = manager_->Acquire(id);
    lease.Release();  // used by a request, even if no longer held
  });
  // Because of that lease the sweep leaves the store open when it ends.
  EXPECT_TRUE(Peer::IsOpen(*manager_, id));
  EXPECT_EQ(Peer::RefCount(*manager_, id), 0);
}

TEST_P(ManagerTest, SweepThatThrowsStillEnds) {
  std::string id = NewTenant();
  const base::Error boom = base::Error::Sentinel("test: sweep failed");
  // The callback's exception reaches the caller unchanged, and the store the sweep opened is still
  // closed.
  EXPECT_THROW_IS(manager_->Sweep(id, [&](store::Store&) { throw boom; }), boom);
  EXPECT_FALSE(Peer::IsOpen(*manager_, id));

  Lease held = manager_->Acquire(id);
  // Non-base exceptions also propagate, and the sweep's extra reference is dropped, leaving only
  // the lease's hold.
  EXPECT_THROW(manager_->Sweep(id, [&](store::Store&) { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(Peer::RefCount(*manager_, id), 1);
}

// --- Parking and idle eviction ------------------------------------------------

TEST_P(ManagerTest, ParkMarksActOnce) {
  std::string id = NewTenant();
  // Parking a store that is not open returns a mark that does nothing, and unparking it is
  // harmless.
  ParkMark none = manager_->ParkScope(id);  // not open: changes nothing
  none.Unpark();
  Lease lease = manager_->Acquire(id);
  ParkMark mark = manager_->ParkScope(id);
  // Parks are counted, so two marks give a count of two.
  ParkMark mark2 = manager_->ParkScope(id);
  EXPECT_EQ(Peer::Parked(*manager_, id), 2);
  mark.Unpark();
  // Unpark is idempotent per mark: the repeat leaves the count at one.
  mark.Unpark();
  EXPECT_EQ(Peer::Parked(*manager_, id), 1);
  // Overwriting a mark with an empty one unparks it.
  mark2 = ParkMark();
  EXPECT_EQ(Peer::Parked(*manager_, id), 0);
}

TEST_P(ManagerTest, ResumeWouldDisplaceParked) {
  manager_->SetScopeCeiling(2);
  std::string a = NewTenant("a"), b = NewTenant("b"), c = NewTenant("c");
  manager_->Acquire(a).Release();
  manager_->Acquire(b).Release();
  ParkMark pa = manager_->ParkScope(a);
  ParkMark pb = manager_->ParkScope(b);
  // Both open stores are parked and unreferenced under a ceiling of two, so opening c would have
  // to evict a parked store.
  EXPECT_TRUE(manager_->ResumeWouldDisplaceParked(c));
  // An already-open tenant needs no slot.
  EXPECT_FALSE(manager_->ResumeWouldDisplaceParked(a));  // already open
  pb.Unpark();
  // Unparked, b is an ordinary candidate, so nothing parked would go.
  EXPECT_FALSE(manager_->ResumeWouldDisplaceParked(c));
  // With no ceiling nothing is displaced, even once b is parked again.
  manager_->SetScopeCeiling(0);
  pb = manager_->ParkScope(b);
  EXPECT_FALSE(manager_->ResumeWouldDisplaceParked(c));
}

TEST_P(ManagerTest, EvictIdleClosesUnreferencedIdleStoresOnly) {
  std::string idle = NewTenant("idle"), held = NewTenant("held"), recent = NewTenant("recent"),
              parked = NewTenant("parked");
  manager_->Acquire(idle).Release();
  manager_->Acquire(parked).Release();
  ParkMark mark = manager_->ParkScope(parked);
  Lease lease = manager_->Acquire(held);
  // The idle age is ten minutes; `idle`, `parked` and `held` were stamped at t0, and `recent` at
  // t0+10min.
  clock_.Advance(10min);
  manager_->Acquire(recent).Release();
  // Stores used exactly the idle age ago are evicted, while leased ones stay.
  EXPECT_EQ(manager_->EvictIdle(), 2);  // exactly 10 minutes back counts; parking does not protect
  EXPECT_FALSE(Peer::IsOpen(*manager_, idle));
  EXPECT_FALSE(Peer::IsOpen(*manager_, parked));
  EXPECT_TRUE(Peer::IsOpen(*manager_, recent));
  EXPECT_TRUE(Peer::IsOpen(*manager_, held));
  EXPECT_EQ(manager_->Counters().StoreEvictions, 2);

  clock_.Advance(1h);
  // An hour later `recent` is idle and evicted, while the leased `held` is kept however old its
  // last use is.
  EXPECT_EQ(manager_->EvictIdle(), 1);
  EXPECT_TRUE(Peer::IsOpen(*manager_, held));  // a lease held for an hour
  mark.Unpark();                               // the entry is gone: harmless
}

// Stores written past the point where their WAL asks for a checkpoint, each
// evicted by the next one's open while its checkpoint may still be running,
// then closed with the manager: every committed row is there on reopen.
TEST_P(ManagerTest, EvictionsAndCloseWhileCheckpointingKeepEveryRow) {
  // With a soft limit of one and two tenants, every open after the first evicts the other store.
  manager_->SetMaxOpenScopes(1);
  const std::vector<std::string> ids = {NewTenant("a"), NewTenant("b")};
  constexpr int kRounds = 3;
  // Some 1,250 pages of 4 KiB per lease: past the 1,000 that ask for a
  // checkpoint.
  constexpr int kCommits = 25;
  constexpr int kRowsPerCommit = 50;
  const std::string body(3000, 'x');
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& id : ids) {
      Lease lease = manager_->Acquire(id);
      dialect::Database& db = lease.Store().DB();
      db.Exec("CREATE TABLE IF NOT EXISTS bulk (id BIGINT PRIMARY KEY, body TEXT NOT NULL)");
      for (int c = 0; c < kCommits; ++c) {
        dialect::Tx tx = db.Begin();
        for (int i = 0; i < kRowsPerCommit; ++i) {
          // IDs stay unique across rounds and commits: round 1, commit 2, row 3 gives
          // (1*25+2)*50+3 = 1353.
          tx.Exec("INSERT INTO bulk (id, body) VALUES (?, ?)", {(round * kCommits + c) * kRowsPerCommit + i, body});
        }
        // Each commit is its own transaction, so committed rows must survive an eviction that
        // follows.
        tx.Commit();
      }
    }
  }
  // Six leases alternate between two tenants; each after the first evicts the other, giving at
  // least 2*3-1 = 5 evictions.
  EXPECT_GE(manager_->Counters().StoreEvictions, 2 * kRounds - 1);
  manager_->Close();
  // A new manager with no key or hooks reopens the files from disk.
  manager_ = NewManager(dialect_, TenantsRoot(), std::chrono::minutes(10), clock_.Fn(), {}, {});
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    Lease lease = manager_->Acquire(id);
    // Every row must be back: 3 rounds of 25 commits of 50 rows is 3750.
    EXPECT_EQ(lease.Store().DB().QueryRow("SELECT COUNT(*) FROM bulk").Int(0), kRounds * kCommits * kRowsPerCommit);
  }
}

// --- Trimming idle stores -----------------------------------------------------

// Statements a store's connection keeps prepared; -1 when it is not open.
std::int64_t CachedStatements(Manager& m, const std::string& id) {
  // The peer returns null when the tenant has no open store.
  store::Store* s = Peer::OpenStore(m, id);
  return s == nullptr ? -1 : static_cast<std::int64_t>(s->DB().Cached().statements);
}

// Fills the store's caches through a lease: a read with an argument, which
// both engines keep prepared.
void Use(Manager& m, const std::string& id) {
  Lease lease = m.Acquire(id);
  lease.Store().DB().QueryRow("SELECT COUNT(*) FROM projects WHERE name = ?", {"web"});
}

TEST_P(ManagerTest, StoresUnusedForTheTrimAgeGiveBackTheirCaches) {
  const std::string a = NewTenant("a");
  const std::string b = NewTenant("b");
  Use(*manager_, a);
  Use(*manager_, b);
  ASSERT_GT(CachedStatements(*manager_, a), 0);

  // One second short of the trim age, nothing is trimmed and a's caches stay.
  clock_.Advance(kStoreTrimAfter - 1s);
  EXPECT_EQ(manager_->TrimIdle(), 0) << "used too recently";
  EXPECT_GT(CachedStatements(*manager_, a), 0);

  // At exactly the trim age a is trimmed; b was just leased again and is not.
  clock_.Advance(1s);
  {
    Lease held = manager_->Acquire(b);
    EXPECT_EQ(manager_->TrimIdle(), 1) << "a leased store keeps its caches";
    EXPECT_EQ(CachedStatements(*manager_, a), 0);
    EXPECT_GT(CachedStatements(*manager_, b), 0);
  }
  // Releasing the block's lease stamped b's last use, and a has no caches left to trim.
  EXPECT_EQ(manager_->TrimIdle(), 0) << "b was just let go; a is trimmed already";
  EXPECT_TRUE(Peer::IsOpen(*manager_, a)) << "trimming closes nothing";

  // Letting go of any store trims the idle ones, at most every few seconds.
  clock_.Advance(kStoreTrimAfter);
  Use(*manager_, a);
  EXPECT_EQ(CachedStatements(*manager_, b), 0);
  EXPECT_GT(CachedStatements(*manager_, a), 0) << "just used";
  Use(*manager_, b);
  clock_.Advance(kStoreTrimAfter - 1s);
  // This explicit trim counts as the last trim for the rate limit.
  EXPECT_EQ(manager_->TrimIdle(), 0);
  clock_.Advance(1s);
  Use(*manager_, a);
  // One second after that trim, a release does not trim b even though b is old enough.
  EXPECT_GT(CachedStatements(*manager_, b), 0) << "the last trim ran a second ago";
  clock_.Advance(5s);
  // Five seconds later a release trims b.
  Use(*manager_, a);
  EXPECT_EQ(CachedStatements(*manager_, b), 0);

  // A store only sweeps use is trimmed the same way.
  manager_->Sweep(b, [](store::Store& s) { s.DB().QueryRow("SELECT COUNT(*) FROM projects WHERE name = ?", {"x"}); });
  EXPECT_GT(CachedStatements(*manager_, b), 0);
  clock_.Advance(kStoreTrimAfter);
  // The idle eviction closes nothing here, yet trims the store it leaves open.
  EXPECT_EQ(manager_->EvictIdle(), 0);
  EXPECT_EQ(CachedStatements(*manager_, b), 0) << "the idle eviction trims what it keeps open";
}

// --- Drop and erase -----------------------------------------------------------

TEST_P(ManagerTest, DropClosesAndErasesTheStorage) {
  std::string id = NewTenant();
  Lease lease = manager_->Acquire(id);
  // Writing a non-zero value makes it visible later whether the data was erased.
  lease.Store().DB().Exec("UPDATE seq SET value = 7 WHERE id = 1");
  ASSERT_TRUE(StorageExists(id));

  manager_->Drop(id);
  EXPECT_FALSE(StorageExists(id));
  EXPECT_FALSE(Peer::IsOpen(*manager_, id));
  EXPECT_FALSE(manager_->ErasePending(id));
  // The drop closes the store even though a lease still holds it, so the lease's database refuses
  // further use.
  EXPECT_THROW_IS(lease.Store().DB().Exec("SELECT 1"), dialect::ErrDatabaseClosed);
  lease.Release();  // finds the entry gone; closes nothing

  // Leasing again opens a fresh, empty store.
  Lease again = manager_->Acquire(id);
  // The fresh store reads 0, not 7, so the old data is gone.
  EXPECT_EQ(again.Store().DB().QueryRow("SELECT value FROM seq WHERE id = 1").Int(0), 0);
  again.Release();
  manager_->Drop(id);
  // Dropping with no storage left does not throw.
  manager_->Drop(id);  // nothing left to erase: still fine
}

TEST_P(ManagerTest, LeasesAreRefusedWhileADropRuns) {
  std::string id = NewTenant();
  manager_->Acquire(id).Release();
  // The test dialect blocks the next drop until released, freezing Drop mid-erase.
  dialect_->HoldNextDrop();
  std::thread dropper([&] { manager_->Drop(id); });
  dialect_->WaitDropHeld();
  // While the drop is blocked, Acquire and Sweep are both refused with ErrTenantDropping, an erase
  // is pending, and no store is open.
  EXPECT_EQ(ErrorText([&] { (void)manager_->Acquire(id); }),
            "control: tenant is being dropped: \"" + id + "\"");
  EXPECT_THROW_IS(manager_->Sweep(id, [](store::Store&) {}), ErrTenantDropping);
  EXPECT_TRUE(manager_->ErasePending(id));
  EXPECT_EQ(manager_->OpenCount(), 0);
  dialect_->ReleaseDrop();
  dropper.join();
  EXPECT_FALSE(manager_->ErasePending(id));
  EXPECT_FALSE(StorageExists(id));
  // After the drop finishes the tenant can be leased again.
  Lease lease = manager_->Acquire(id);
}

TEST_P(ManagerTest, FailingEraseIsRetriedWithBackoff) {
  std::string id = NewTenant();
  manager_->Acquire(id).Release();
  // The next nine drop calls fail in the test dialect.
  dialect_->FailDrops(9);
  EXPECT_EQ(ErrorText([&] { manager_->Drop(id); }), "test: erase failed");
  EXPECT_TRUE(manager_->ErasePending(id));
  // The failed drop arms exactly one retry timer.
  ASSERT_EQ(timers_.Count(), 1u);
  // Leases are allowed again while the retry waits.
  manager_->Acquire(id).Release();

  vn::testing::LogCapture logs;
  // Each fired timer runs one retry, which fails and arms the next.
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(timers_.Fire(i));
  using std::chrono::seconds;
  // Delays double from 60 seconds and are capped at 3600: 1920 doubled would be 3840, so the last
  // three are 3600.
  EXPECT_EQ(timers_.Delays(), (std::vector<base::Duration>{seconds(60), seconds(120), seconds(240), seconds(480),
                                                           seconds(960), seconds(1920), seconds(3600), seconds(3600),
                                                           seconds(3600)}));
  // A failed retry is logged with the tenant and the error.
  EXPECT_THAT(logs.Lines(), ::testing::Contains("vigilnest: erase retry for tenant " + id +
                                                " failed; retrying: test: erase failed"));
  EXPECT_TRUE(StorageExists(id));
  ASSERT_TRUE(timers_.Fire(8));  // the ninth failure was the last
  EXPECT_EQ(logs.Lines().back(), "vigilnest: erase retry for tenant " + id + " succeeded");
  // The successful retry arms no further timer: nine in all, numbered 0 to 8.
  EXPECT_EQ(timers_.Count(), 9u);
  EXPECT_FALSE(manager_->ErasePending(id));
  EXPECT_FALSE(StorageExists(id));
}

TEST_P(ManagerTest, SuccessfulDropCancelsAndCloseStopsRetries) {
  std::string a = NewTenant("a"), b = NewTenant("b");
  // Both drops fail, each arming its own retry.
  dialect_->FailDrops(2);
  EXPECT_THROW(manager_->Drop(a), base::Error);
  EXPECT_THROW(manager_->Drop(b), base::Error);
  ASSERT_EQ(timers_.Count(), 2u);
  // A second failing drop does not arm a second retry.
  dialect_->FailDrops(1);
  EXPECT_THROW(manager_->Drop(a), base::Error);
  EXPECT_EQ(timers_.Count(), 2u);

  // A successful drop stops a's pending timer and clears its pending erase.
  manager_->Drop(a);
  EXPECT_TRUE(timers_.Stopped(0));
  EXPECT_FALSE(manager_->ErasePending(a));

  Lease held = manager_->Acquire(NewTenant("c"));
  // Close stops b's timer, clears its pending erase, and closes even the leased store.
  manager_->Close();
  EXPECT_TRUE(timers_.Stopped(1));
  // A stopped timer no longer fires.
  EXPECT_FALSE(timers_.Fire(1));
  EXPECT_FALSE(manager_->ErasePending(b));
  // Every store is closed, leased or not.
  EXPECT_EQ(manager_->OpenCount(), 0);
  EXPECT_THROW_IS(held.Store().DB().Exec("SELECT 1"), dialect::ErrDatabaseClosed);
}

TEST_P(ManagerTest, RetryFiringAfterCloseDoesNothing) {
  std::string id = NewTenant();
  dialect_->FailDrops(1);
  EXPECT_THROW(manager_->Drop(id), base::Error);
  manager_->Close();
  // A platform timer may already be running its action when Close stops it.
  int drops = dialect_->Drops();
  EXPECT_FALSE(timers_.Fire(0));
  // Forcing the stopped timer's action to run after Close must not attempt another drop or arm
  // another timer.
  EXPECT_TRUE(timers_.Fire(0, /*even_if_stopped=*/true));
  EXPECT_EQ(dialect_->Drops(), drops);
  EXPECT_EQ(timers_.Count(), 1u);
}

TEST_P(ManagerTest, PlatformTimersRunRetries) {
  // Without the test's timer source the retry waits a minute: it must
  // neither fire early nor keep the manager from closing.
  manager_->SetEraseAfterFuncForTest(nullptr);
  std::string id = NewTenant();
  dialect_->FailDrops(1);
  EXPECT_THROW(manager_->Drop(id), base::Error);
  EXPECT_TRUE(manager_->ErasePending(id));
  // Close returns without waiting out the one-minute retry delay and clears the pending erase.
  manager_->Close();
  EXPECT_FALSE(manager_->ErasePending(id));
}

// --- Server limits ------------------------------------------------------------

TEST_P(ManagerTest, ServerConnectionLimits) {
  if (!IsPostgres()) {
    // On other engines the call throws ErrNotPostgres.
    EXPECT_EQ(ErrorText([&] { control_->ServerConnectionLimits(); }), "control: not a PostgreSQL control plane");
    return;
  }
  ConnectionLimits limits = control_->ServerConnectionLimits();
  // On PostgreSQL the values match what the server reports through SHOW.
  EXPECT_EQ(limits.MaxConnections, std::stoll(control_->DB().QueryRow("SHOW max_connections").Text(0)));
  EXPECT_EQ(limits.SuperuserReserved,
            std::stoll(control_->DB().QueryRow("SHOW superuser_reserved_connections").Text(0)));
  EXPECT_GT(limits.MaxConnections, 0);
}

// --- Everything at once (run under ThreadSanitizer too) ------------------------

TEST_P(ManagerTest, ConcurrentLeasesSweepsParksEvictionsAndDrops) {
  // A ceiling of three over five tenants forces evictions and ceiling refusals while threads run.
  manager_->SetScopeCeiling(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(NewTenant());
  // Few rounds: each reopen creates a store, which costs most of the time
  // (a schema on PostgreSQL); the interleavings are what is tested.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> unexpected{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // Threads start on different tenants and move on each round.
        const std::string& id = ids[(t + r) % ids.size()];
        try {
          // The multiplier by 7 spreads the six operations across threads in the same round.
          switch ((t * 7 + r) % 6) {
            case 0:
            case 1: {
              Lease l = manager_->Acquire(id);
              (void)l.Store().MaxAlerts();
              break;
            }
            case 2:
              manager_->Sweep(id, [](store::Store& s) { (void)s.TenantID(); });
              break;
            case 3: {
              ParkMark m = manager_->ParkScope(id);
              (void)manager_->ResumeWouldDisplaceParked(id);
              break;
            }
            case 4:
              clock_.Advance(1min);
              manager_->EvictIdle();
              manager_->RefreshQuota(id);
              break;
            case 5:
              if ((t == 0 || t == 3) && r < 12) manager_->Drop(id);  // three drops in all
              (void)manager_->ErasePending(id);
              (void)manager_->OpenCount();
              break;
          }
        } catch (const base::Error& e) {
          // Only ceiling refusals and drop-in-progress refusals are expected; any other error
          // fails the test.
          if (!e.Is(ErrScopeCeiling) && !e.Is(ErrTenantDropping)) {
            ++unexpected;
            ADD_FAILURE() << e.what();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Afterwards the ceiling still holds, no lease or park is left behind, and no erase is pending.
  EXPECT_LE(manager_->OpenCount(), 3);
  for (const std::string& id : ids) {
    EXPECT_LE(Peer::RefCount(*manager_, id), 0);
    EXPECT_LE(Peer::Parked(*manager_, id), 0);
    EXPECT_FALSE(manager_->ErasePending(id));
  }
}

// Runs every ManagerTest case once per engine this macro supplies.
VN_INSTANTIATE_ENGINES(ManagerTest);

}  // namespace
}  // namespace vn::control
