// Manager: the owner of every open tenant store of the daemon. Requests and
// background passes never open a store themselves: a request takes a lease,
// a background pass runs a sweep, and the manager opens the store on first
// use (migrated, keyed, with the tenant's plan limits), keeps it open while
// it is used, closes the least recently used idle store when the open-store
// ceiling is reached, closes idle stores, and drops tenants.
//
//   std::unique_ptr<Manager> m = NewManager(dialect, data_dir + "/tenants", std::chrono::minutes(10),
//                                           clock, quota_of, self_hosted);
//   m->SetTenantExists([&](const std::string& id) { return control->TenantExists(id); });
//   m->SetSecretKey(key);
//   {
//     Lease lease = m->Acquire(tenant_id);   // throws ErrTenantGone, ErrScopeCeiling, ...
//     lease.Store().MintToken();
//   }                                        // released here (or by lease.Release())
//   m->Sweep(tenant_id, [](store::Store& s) { s.Usage(); });
//   m->Close();
//
// Thread-safety: every public member may be called from any thread. Leases,
// park marks and sweeps may be used concurrently with each other and with
// opens and closes of other tenants' stores. Stores handed out are
// themselves safe from any thread.
//
// Locks (in this order; stores never call back into the manager):
//   open_mu_  serialises every change to the set of open stores: opening a
//             store (with the self-hosted test, the registration check and
//             the quota resolver, each a control-database read), closing one
//             for the ceiling, for idleness, at the end of a sweep, at Close,
//             the start of a drop, and installing the key on open stores.
//             Held across those opens and closes on purpose: only one store
//             opens at a time, a ceiling eviction has finished closing
//             before the next open starts, and no lease can reopen a tenant
//             whose drop has begun. A drop closes and erases its store
//             outside both locks: the drop count keeps the tenant closed.
//   mu_       guards the table of open stores and every counter in it, the
//             open in progress, the settings, the key, the drop counts, the
//             erase retries and the closed flag. Held only for map and
//             counter updates, never across SQL or a store's open or close,
//             so a lease of an open store never waits for another tenant's
//             open.
// Room under the ceiling is decided and taken in one hold of mu_ (with
// open_mu_ held): the stores to evict leave the table and the open in
// progress is recorded together, and the open counts against the ceiling
// from then until its entry is published or it fails. So no reader of the
// table sees room that an open has already taken.
// A caller must not take a lease or run a sweep while it holds a
// control-database transaction: an open in progress may be waiting for that
// database under open_mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "control/due_work.h"
#include "control/plans.h"
#include "store/sealing.h"

namespace vn::base {
class Context;
}  // namespace vn::base

namespace vn::dialect {
class Dialect;
class TenantScope;
}  // namespace vn::dialect

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::control {

// "control: invalid tenant id", followed by ": " and the quoted ID: an ID that
// is not exactly 16 characters of 0-9 and a-f (upper case is refused).
extern const base::Error ErrInvalidTenantID;
// "control: tenant's data plane is self-hosted; no local store": thrown bare.
extern const base::Error ErrSelfHosted;
// "control: tenant is being dropped", followed by ": " and the quoted ID.
extern const base::Error ErrTenantDropping;
// "control: tenant does not exist", followed by ": " and the quoted ID: the
// registration check answered that the tenant is not registered.
extern const base::Error ErrTenantGone;
// "control: too many tenants open; retry shortly": the hard ceiling is
// reached and every open store is in use. Thrown bare; the HTTP layer
// answers it 503 with Retry-After.
extern const base::Error ErrScopeCeiling;

class Manager;
class ManagerTestPeer;
struct DueRecord;
class BackupRun;
struct ManagedStore;

// The plan limits of a tenant (an empty function: no limits).
using QuotaFn = std::function<Quota(const std::string& tenant_id)>;
// Whether the tenant's data lives on its own box (an empty function: never).
using SelfHostedFn = std::function<bool(const std::string& tenant_id)>;
// Whether the tenant is registered in the control database; throws when it
// cannot tell.
using TenantExistsFn = std::function<bool(const std::string& tenant_id)>;

// Keeps the records of closed stores' due work (control/due_records.h):
// writes those of the stores just closed, in one go; throws on failure.
using DueRecordsWriteFn = std::function<void(const std::vector<DueRecord>& records)>;
// Deletes the tenant's record; throws when it cannot.
using DueRecordClearFn = std::function<void(const std::string& tenant_id)>;

// A one-shot timer of an erase retry; its only operation is Stop.
class EraseTimer {
 public:
  virtual ~EraseTimer() = default;
  // Keeps the action from running if it has not started; never waits for a
  // running action. Calling it again, or after the action ran, does nothing.
  virtual void Stop() = 0;
};

// A timer source: runs `action` once, on a thread of its own, after `delay`,
// unless the returned timer is stopped first. It must not run the action
// before it returns.
using EraseAfterFunc =
    std::function<std::unique_ptr<EraseTimer>(base::Duration delay, std::function<void()> action)>;

// A lease on one tenant's store: the store stays open (it is never closed for
// the ceiling or idleness) until the lease is released. Release runs once:
// explicitly, or when the lease is destroyed. Move-only; a moved-from or
// released lease holds nothing. The Manager must outlive the lease.
//
// Thread-safety: one thread at a time per Lease; the store is shared.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  // The leased store; valid until the lease is released (a dropped tenant's
  // store stays valid but closed: its database calls throw).
  // REQUIRES: the lease holds a store.
  store::Store& Store() const { return *store_; }
  explicit operator bool() const { return store_ != nullptr; }

  // Hands the lease back: the store's holder count drops and its last use is
  // stamped. Never closes the store. Later calls do nothing. Never throws.
  void Release() noexcept;

 private:
  friend class Manager;
  Lease(Manager* manager, std::shared_ptr<ManagedStore> entry, store::Store* store) noexcept
      : manager_(manager), entry_(std::move(entry)), store_(store) {}

  Manager* manager_ = nullptr;
  std::shared_ptr<ManagedStore> entry_;
  store::Store* store_ = nullptr;
};

// A mark that a long poll is parked on a tenant's store (it holds no lease
// while it waits). While marked, ceiling eviction passes the store over as
// long as any unreferenced, unmarked store can be closed instead. Unpark
// runs once: explicitly or on destruction. Move-only; the Manager must
// outlive the mark.
class ParkMark {
 public:
  ParkMark() = default;
  ParkMark(ParkMark&& other) noexcept;
  ParkMark& operator=(ParkMark&& other) noexcept;
  ParkMark(const ParkMark&) = delete;
  ParkMark& operator=(const ParkMark&) = delete;
  ~ParkMark() { Unpark(); }

  // Removes the mark; later calls do nothing. Never throws.
  void Unpark() noexcept;

 private:
  friend class Manager;
  ParkMark(Manager* manager, std::shared_ptr<ManagedStore> entry) noexcept
      : manager_(manager), entry_(std::move(entry)) {}

  Manager* manager_ = nullptr;
  std::shared_ptr<ManagedStore> entry_;  // null: the store was not open
};

// How long an open store goes unused (no lease, no sweep) before its
// connection's caches are given back (Manager::TrimIdle).
inline constexpr base::Duration kStoreTrimAfter = std::chrono::seconds(30);

// What the metrics endpoint shows of the manager; each a running total.
struct ManagerCounters {
  std::int64_t StoreOpens = 0;           // stores opened successfully, kept or not
  std::int64_t StoreOpenAttempts = 0;    // opens timed, successful or not
  double StoreOpenSeconds = 0;           // time spent in those opens
  std::int64_t StoreEvictions = 0;       // closed for the ceiling or for idleness
};

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- Leases ---------------------------------------------------------------

  // A lease on a registered tenant's store, opening the store if it is not
  // open (one open however many callers lease at once: the others wait for
  // it). Throws, the first that applies: ErrSelfHosted; ErrInvalidTenantID;
  // ErrTenantDropping; the registration check's failure wrapped as
  // "control: look up tenant \"<id>\" before opening its store: ...";
  // ErrTenantGone; ErrScopeCeiling; the dialect's or the store's open error;
  // the store's key error. A failed open leaves nothing open.
  [[nodiscard]] Lease Acquire(std::string_view tenant_id);

  // A lease for a long poll coming back from its park (its store may have
  // been closed while it waited). While re-opening the tenant's store would
  // close one on which a poll is parked, or would be refused for the
  // ceiling, it waits for room (a store released, unparked or closed), for
  // at most `grace` and no longer than `ctx` lasts; then it leases as
  // Acquire does. Each look for room and the open that takes it are one
  // step no other open comes between, so room once found is never lost to
  // another open. Throws what Acquire throws; ErrScopeCeiling only when the
  // grace ended (or `ctx` did) without room.
  [[nodiscard]] Lease AcquireAfterPark(std::string_view tenant_id, base::Duration grace, const base::Context& ctx);

  // Runs `fn` on the tenant's store, outside every lock. A store that the
  // sweep had to open is closed when the sweep ends, unless a request leased
  // it meanwhile; the store's last use is never moved. Throws the refusals of
  // Acquire unchanged, or whatever `fn` throws.
  void Sweep(std::string_view tenant_id, const std::function<void(store::Store&)>& fn);

  // Marks the tenant's open store as having a parked long poll. A tenant
  // whose store is not open gets a mark that changes nothing.
  [[nodiscard]] ParkMark ParkScope(std::string_view tenant_id);

  // True exactly when the tenant's store is not open (nor being opened), a
  // ceiling is set, the table is at it (an open in progress counts), and
  // every unreferenced store has a parked poll: leasing it now would close a
  // parked store or be refused.
  bool ResumeWouldDisplaceParked(std::string_view tenant_id);

  // --- Closing ----------------------------------------------------------------

  // Closes every unreferenced store whose last request use lies at least the
  // idle timeout back (parked marks do not protect it); close errors are
  // ignored. Then trims the stores left open (TrimIdle). Returns how many
  // were closed.
  int EvictIdle();

  // Gives back the connection caches (prepared statements, cached pages) of
  // every unreferenced open store that no lease or sweep has used for
  // kStoreTrimAfter and that was used since its last trim; a store whose
  // connection is busy right then is passed over. Leases and sweeps letting
  // go of a store run it too, at most once every few seconds, so a daemon
  // serving a few busy tenants does not keep every other tenant's caches.
  // Returns how many stores were trimmed. Never throws but for memory.
  int TrimIdle();

  // Closes the tenant's store if open and erases its storage. While the drop
  // runs, leases and sweeps of the tenant throw ErrTenantDropping. A failed
  // erase is retried in the background after 60 s, doubling up to an hour,
  // until an erase succeeds; a successful Drop cancels a pending retry.
  // Throws ErrInvalidTenantID, or the erase failure.
  void Drop(std::string_view tenant_id);

  // True while a drop of the tenant runs or a retry of its erase is armed.
  bool ErasePending(std::string_view tenant_id);

  // Stops every armed erase retry and closes every open store, leased or
  // not. Throws the first close error (every store is closed anyway). A
  // later lease would open a store again: close the manager after the HTTP
  // server has stopped.
  void Close();

  // --- Settings -------------------------------------------------------------

  // Installs the registration check used when a lease or sweep opens a
  // store; without one every tenant counts as registered. Call before
  // serving.
  void SetTenantExists(TenantExistsFn fn);

  // Keeps the key for every later open and installs it on every open store
  // (each store is tried), each taking it as `proof` says
  // (store::Store::SetSecretKey). Throws the first store failure.
  void SetSecretKey(std::string key, store::KeyProof proof = store::KeyProof::kProbe);

  // Whether `key` is the one the tenant's secrets were sealed under
  // (store::Store::CheckSecretKey), without installing it anywhere: an open
  // store is checked in place; otherwise the store is opened beside the
  // table (never leased, given no key and no plan limits) and closed again,
  // so nothing is sealed whatever the answer. Throws the refusals of Acquire
  // that come before the open (ErrSelfHosted, ErrInvalidTenantID,
  // ErrTenantDropping, the registration check's, ErrTenantGone), the open's
  // error, credential::ErrWrongSecretKey, or the probe's database error.
  void CheckSecretKey(std::string_view tenant_id, std::string_view key);

  // A hard ceiling of `n` open stores (opens beyond it evict the coldest
  // unreferenced store, or are refused with ErrScopeCeiling); 0 or less
  // removes the ceiling. Takes effect at the next open.
  void SetScopeCeiling(int n);

  // A soft ceiling of `n`: opens evict as for the hard one but are never
  // refused; 0 or less removes it.
  void SetMaxOpenScopes(int n);

  // Keeps a record of each tenant's due work while its store is closed:
  // `clear` runs before a store opens (a failure fails the open, so no
  // store is ever in use under a record that might go stale), `write` after
  // stores close, with what Due().NextDue answers then (a failure is
  // logged: the tenant simply has no record). Either may be empty. Call
  // before serving and before any pass runs.
  void SetDueRecords(DueRecordsWriteFn write, DueRecordClearFn clear);

  // Replaces the plan-limit resolver for later opens and refreshes.
  void SetQuotaResolver(QuotaFn fn);

  // Where another process may change a tenant's plan (daemons sharing one
  // PostgreSQL database), stores opened afterwards enforce the limits `fn`
  // reads at each use (store::Store::SetPlanLimitsReader) rather than those
  // applied when they opened; `fn` throws its read error. Empty (the
  // default): the applied limits, kept current by RefreshQuota.
  void SetPlanLimitsReader(QuotaFn fn);

  // Re-applies the tenant's plan limits to its store if it is open (the
  // resolver runs outside the locks); a store that is not open gets them at
  // its next open. Throws the resolver's error.
  void RefreshQuota(std::string_view tenant_id);

  // --- Read-outs ------------------------------------------------------------

  // The number of open stores.
  int OpenCount();
  // Which tenants each background pass has to visit: every lease released
  // touches its tenant; a drop forgets it.
  DueWork& Due() { return due_; }
  ManagerCounters Counters() const;
  const std::string& TenantsDir() const { return tenants_dir_; }

  // Replaces the platform's one-shot timers used by erase retries (an empty
  // function restores them). Call before any drop.
  void SetEraseAfterFuncForTest(EraseAfterFunc fn);

 private:
  friend class Lease;
  friend class ParkMark;
  friend class BackupRun;
  friend class ManagerTestPeer;
  friend std::unique_ptr<Manager> NewManager(std::shared_ptr<const dialect::Dialect>, std::string, base::Duration,
                                             base::ClockFn, QuotaFn, SelfHostedFn);

  class TimerQueue;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using ByTenant = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  struct EraseRetry {
    std::uint64_t generation = 0;  // tells this arming from earlier ones
    std::unique_ptr<EraseTimer> timer;
  };

  Manager(std::shared_ptr<const dialect::Dialect> dialect, std::string tenants_dir, base::Duration idle_timeout,
          base::ClockFn clock, QuotaFn quota, SelfHostedFn self_hosted);

  // Throws ErrInvalidTenantID with the ID unless it is 16 of 0-9a-f.
  static void checkTenantID(std::string_view tenant_id);
  // The tenant's storage location under the root; throws ErrInvalidTenantID.
  std::string tenantDir(std::string_view tenant_id) const;
  // Acquire, with the registration check waived when `must_be_registered` is
  // false (backups of directories without a control row).
  Lease acquire(std::string_view tenant_id, bool must_be_registered);
  // Sweep, with the registration check waived likewise.
  void sweep(std::string_view tenant_id, bool must_be_registered, const std::function<void(store::Store&)>& fn);

  // Takes one hold on the tenant's entry, opening the store if needed;
  // stamps the last use when `stamp`. With `into_room_only`, null instead of
  // an open that would displace a parked poll or be refused
  // (wouldDisplaceParkedLocked).
  std::shared_ptr<ManagedStore> reserve(std::string_view tenant_id, bool stamp, bool must_be_registered,
                                        bool into_room_only = false) VN_EXCLUDES(open_mu_) VN_EXCLUDES(mu_);
  // REQUIRES: mu_ held. The entry, with one more hold, or null.
  std::shared_ptr<ManagedStore> takeLocked(std::string_view tenant_id, bool stamp, base::TimePoint now)
      VN_REQUIRES(mu_);
  // What an open installs on the new store.
  struct OpenSettings {
    QuotaFn quota;
    QuotaFn limits_reader;
    std::string key;
    store::KeyProof key_proof = store::KeyProof::kProbe;
    DueRecordClearFn clear_due_record;
  };
  // The refusals that come before an open (self-hosted, ID, dropping,
  // registration), then the settings the open installs.
  // REQUIRES: open_mu_ held, mu_ not held.
  OpenSettings admitOpenLocked(const std::string& tenant_id, bool must_be_registered) VN_REQUIRES(open_mu_);
  // Opens the store and publishes its entry with one hold; null, opening
  // nothing, when `into_room_only` and there is no room (as reserve).
  // REQUIRES: open_mu_ held, mu_ not held.
  std::shared_ptr<ManagedStore> openLocked(const std::string& tenant_id, bool must_be_registered, bool stamp,
                                           bool into_room_only) VN_REQUIRES(open_mu_);
  // Takes out of the table what must close to make room for one more store
  // when a ceiling is set; the caller closes them.
  // REQUIRES: open_mu_ and mu_ held.
  std::vector<std::shared_ptr<ManagedStore>> evictForCeilingLocked() VN_REQUIRES(open_mu_) VN_REQUIRES(mu_);
  // REQUIRES: mu_ held. ResumeWouldDisplaceParked.
  bool wouldDisplaceParkedLocked(std::string_view tenant_id) const VN_REQUIRES(mu_);
  // REQUIRES: mu_ held. The unreferenced entry to evict first, or end().
  ByTenant<std::shared_ptr<ManagedStore>>::iterator coldestUnreferencedLocked() VN_REQUIRES(mu_);
  // Store::OpenScope, timed and counted.
  std::unique_ptr<store::Store> timedOpenScope(std::unique_ptr<dialect::TenantScope> scope);

  void release(const std::shared_ptr<ManagedStore>& entry) noexcept VN_EXCLUDES(mu_);
  // REQUIRES: mu_ held. Whether a lease or sweep letting go at `now` is to
  // trim (the last trim lies a few seconds back); if so, the next is due
  // from now.
  bool trimDueLocked(base::TimePoint now) VN_REQUIRES(mu_);
  // TrimIdle at `now`; trimQuietly logs a failure instead of throwing.
  int trimIdle(base::TimePoint now) VN_EXCLUDES(mu_);
  void trimQuietly(base::TimePoint now) noexcept VN_EXCLUDES(mu_);
  void unpark(const std::shared_ptr<ManagedStore>& entry) noexcept VN_EXCLUDES(mu_);
  void endSweep(std::string_view tenant_id, const std::shared_ptr<ManagedStore>& entry) noexcept;

  // Raises the drop count and takes the tenant's entry out of the table.
  std::shared_ptr<ManagedStore> beginDrop(std::string_view tenant_id) VN_EXCLUDES(open_mu_) VN_EXCLUDES(mu_);
  void endDrop(std::string_view tenant_id) noexcept VN_EXCLUDES(mu_);
  void scheduleEraseRetry(std::string_view tenant_id) VN_EXCLUDES(mu_);
  void cancelEraseRetry(std::string_view tenant_id) VN_EXCLUDES(mu_);
  // REQUIRES: mu_ held. Records the retry before mu_ is released, so its
  // action always finds its own timer recorded.
  void armEraseRetryLocked(const std::string& tenant_id, base::Duration delay) VN_REQUIRES(mu_);
  std::unique_ptr<EraseTimer> afterFuncLocked(base::Duration delay, std::function<void()> action) VN_REQUIRES(mu_);
  void eraseRetryFired(const std::string& tenant_id, std::uint64_t generation, base::Duration delay) noexcept;

  // Closes an entry's store, ignoring (logging) its close error; false when
  // the close failed.
  static bool closeQuietly(ManagedStore& entry) noexcept;
  // Writes the due records of stores just closed. Logs a failure.
  // REQUIRES: open_mu_ held (no open of these tenants can clear a record
  // before this one is written), mu_ not held.
  void recordClosedLocked(const std::vector<std::string>& tenant_ids) noexcept VN_REQUIRES(open_mu_);

  // --- Constants --------------------------------------------------------
  const std::shared_ptr<const dialect::Dialect> dialect_;
  const std::string tenants_dir_;
  const base::Duration idle_timeout_;
  const base::ClockFn clock_;
  const SelfHostedFn self_hosted_;

  // Serialises opens and closes of stores; taken before mu_.
  std::mutex open_mu_;

  mutable std::mutex mu_;
  ByTenant<std::shared_ptr<ManagedStore>> entries_ VN_GUARDED_BY(mu_);
  // The tenant whose open has taken its room under the ceiling and not yet
  // published its entry (or failed); empty when none. One at most: opens
  // hold open_mu_.
  std::string opening_ VN_GUARDED_BY(mu_);
  // Notified, with mu_, when room may have appeared: a store released,
  // unparked or closed, or an open that failed.
  std::condition_variable room_;
  QuotaFn quota_ VN_GUARDED_BY(mu_);
  QuotaFn limits_reader_ VN_GUARDED_BY(mu_);  // empty: the applied limits hold
  int max_open_scopes_ VN_GUARDED_BY(mu_) = 0;  // 0 or less: no ceiling
  bool hard_ceiling_ VN_GUARDED_BY(mu_) = false;
  std::string secret_key_ VN_GUARDED_BY(mu_);  // empty: no key
  store::KeyProof key_proof_ VN_GUARDED_BY(mu_) = store::KeyProof::kProbe;
  ByTenant<int> dropping_ VN_GUARDED_BY(mu_);  // drops in progress per tenant
  TenantExistsFn tenant_exists_ VN_GUARDED_BY(mu_);  // empty: every tenant registered
  ByTenant<EraseRetry> erase_retries_ VN_GUARDED_BY(mu_);
  EraseAfterFunc erase_after_func_ VN_GUARDED_BY(mu_);  // empty: timer_queue_
  base::Duration erase_retry_delay_ VN_GUARDED_BY(mu_);
  std::uint64_t erase_generation_ VN_GUARDED_BY(mu_) = 0;
  bool closed_ VN_GUARDED_BY(mu_) = false;
  // The earliest time a lease or sweep letting go runs the next trim.
  base::TimePoint next_trim_ VN_GUARDED_BY(mu_){};
  DueRecordsWriteFn write_due_records_ VN_GUARDED_BY(mu_);  // empty: no records kept
  DueRecordClearFn clear_due_record_ VN_GUARDED_BY(mu_);    // empty: no records kept

  DueWork due_;

  std::atomic<std::int64_t> opens_{0};
  std::atomic<std::int64_t> open_attempts_{0};
  std::atomic<std::int64_t> open_nanos_{0};
  std::atomic<std::int64_t> evictions_{0};

  // Declared last so it is destroyed first: its thread may be running a
  // retry that uses the members above, and is joined before they go.
  std::unique_ptr<TimerQueue> timer_queue_;
};

// A manager over `tenants_dir` (the "tenants" directory under the data
// directory on SQLite). Absent pieces default: a null dialect means SQLite,
// an empty clock the wall clock, an empty resolver no limits, an empty
// self-hosted test "never". No ceiling, no registration check, no key.
std::unique_ptr<Manager> NewManager(std::shared_ptr<const dialect::Dialect> dialect, std::string tenants_dir,
                                    base::Duration idle_timeout, base::ClockFn clock, QuotaFn quota,
                                    SelfHostedFn self_hosted);

// True when `tenant_id` has the form of every tenant ID: exactly 16 of 0-9
// and a-f.
bool IsTenantID(std::string_view tenant_id);

// The open-store ceiling for a PostgreSQL server with `max_connections` and
// `reserved` superuser connections: two connections per open tenant, after
// the reservation and a margin of max(10, max_connections / 10); at least 1.
int ScopeCeilingFromLimits(std::int64_t max_connections, std::int64_t reserved);

}  // namespace vn::control
