// The manager's leases, opens and ceiling. Sweeps, parking, idle eviction,
// drops and closing are in manager_lifecycle.cpp.
#include "control/manager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "control/manager_internal.h"
#include "dialect/dialect.h"
#include "store/store.h"

namespace vn::control {

const base::Error ErrInvalidTenantID = base::Error::Sentinel("control: invalid tenant id");
const base::Error ErrSelfHosted =
    base::Error::Sentinel("control: tenant's data plane is self-hosted; no local store");
const base::Error ErrTenantDropping = base::Error::Sentinel("control: tenant is being dropped");
const base::Error ErrTenantGone = base::Error::Sentinel("control: tenant does not exist");
const base::Error ErrScopeCeiling = base::Error::Sentinel("control: too many tenants open; retry shortly");

namespace {

// A store used only by sweeps has this last use, which sorts before every
// real time.
constexpr base::TimePoint kNeverUsed{};

bool usedEarlier(base::TimePoint a, base::TimePoint b) {
  if (a == kNeverUsed) return b != kNeverUsed;
  if (b == kNeverUsed) return false;
  return a < b;
}

Quota noLimits(const std::string&) { return Quota{}; }

}  // namespace

// --- Lease and ParkMark -------------------------------------------------------

Lease::Lease(Lease&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      entry_(std::move(other.entry_)),
      store_(std::exchange(other.store_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    manager_ = std::exchange(other.manager_, nullptr);
    entry_ = std::move(other.entry_);
    store_ = std::exchange(other.store_, nullptr);
  }
  return *this;
}

void Lease::Release() noexcept {
  if (!entry_) return;
  manager_->release(entry_);
  entry_.reset();
  store_ = nullptr;
  manager_ = nullptr;
}

ParkMark::ParkMark(ParkMark&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)), entry_(std::move(other.entry_)) {}

ParkMark& ParkMark::operator=(ParkMark&& other) noexcept {
  if (this != &other) {
    Unpark();
    manager_ = std::exchange(other.manager_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void ParkMark::Unpark() noexcept {
  if (!entry_) return;
  manager_->unpark(entry_);
  entry_.reset();
  manager_ = nullptr;
}

// --- Construction and tenant IDs --------------------------------------------

std::unique_ptr<Manager> NewManager(std::shared_ptr<const dialect::Dialect> dialect, std::string tenants_dir,
                                    base::Duration idle_timeout, base::ClockFn clock, QuotaFn quota,
                                    SelfHostedFn self_hosted) {
  if (!dialect) dialect = dialect::NewSqliteDialect();
  if (!clock) clock = base::WallClock();
  if (!quota) quota = noLimits;
  if (!self_hosted) self_hosted = [](const std::string&) { return false; };
  return std::unique_ptr<Manager>(new Manager(std::move(dialect), std::move(tenants_dir), idle_timeout,
                                              std::move(clock), std::move(quota), std::move(self_hosted)));
}

bool IsTenantID(std::string_view tenant_id) {
  return tenant_id.size() == 16 && std::all_of(tenant_id.begin(), tenant_id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void Manager::checkTenantID(std::string_view tenant_id) {
  if (!IsTenantID(tenant_id)) throw base::WithDetail(ErrInvalidTenantID, base::Quote(tenant_id));
}

std::string Manager::tenantDir(std::string_view tenant_id) const {
  checkTenantID(tenant_id);
  return dialect_->TenantDir(tenants_dir_, tenant_id);
}

int ScopeCeilingFromLimits(std::int64_t max_connections, std::int64_t reserved) {
  std::int64_t margin = std::max<std::int64_t>(10, max_connections / 10);
  std::int64_t n = (max_connections - reserved - margin) / 2;
  return static_cast<int>(std::clamp<std::int64_t>(n, 1, INT32_MAX));
}

// --- Leases -------------------------------------------------------------------

Lease Manager::Acquire(std::string_view tenant_id) { return acquire(tenant_id, true); }

Lease Manager::acquire(std::string_view tenant_id, bool must_be_registered) {
  std::shared_ptr<ManagedStore> entry = reserve(tenant_id, true, must_be_registered);
  store::Store* s = entry->store.get();
  return Lease(this, std::move(entry), s);
}

void Manager::release(const std::shared_ptr<ManagedStore>& entry) noexcept {
  base::TimePoint now = clock_();
  // After the request's changes are visible: a pass that read the store
  // before them is kept due. Before the hold is given back, so a close that
  // follows records the tenant as due. Never throws but for memory.
  try {
    due_.Touch(entry->store->TenantID());
  } catch (...) {
    base::Log("manager: note tenant {} as due: {}", entry->store->TenantID(), base::FromCurrentException().what());
  }
  bool unreferenced;
  bool trim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unreferenced = --entry->ref_count <= 0;
    entry->last_used = now;
    entry->let_go = now;
    trim = trimDueLocked(now);
  }
  // An unreferenced store can be evicted: a poll waiting for room may go on.
  if (unreferenced) room_.notify_all();
  if (trim) trimQuietly(now);
}

std::shared_ptr<ManagedStore> Manager::takeLocked(std::string_view tenant_id, bool stamp, base::TimePoint now) {
  auto it = entries_.find(tenant_id);
  if (it == entries_.end()) return nullptr;
  ++it->second->ref_count;
  it->second->warm = true;
  if (stamp) it->second->last_used = now;
  return it->second;
}

Lease Manager::AcquireAfterPark(std::string_view tenant_id, base::Duration grace, const base::Context& ctx) {
  // A waiting poll looks again at least this often, to see its deadline and
  // its client going away; room appearing wakes it sooner.
  constexpr base::Duration kLookAgain = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Past the grace the lease is taken whatever it displaces, or refused.
    const bool last = ctx.Done() || std::chrono::steady_clock::now() >= deadline;
    if (std::shared_ptr<ManagedStore> entry = reserve(tenant_id, true, true, !last)) {
      store::Store* s = entry->store.get();
      return Lease(this, std::move(entry), s);
    }
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kLookAgain),
                     [&]() VN_REQUIRES(mu_) { return !wouldDisplaceParkedLocked(tenant_id); });
  }
}

std::shared_ptr<ManagedStore> Manager::reserve(std::string_view tenant_id, bool stamp, bool must_be_registered,
                                               bool into_room_only) {
  // The clock is read before the lock so the common case, an open store,
  // holds mu_ only for one look-up and two counter writes.
  {
    base::TimePoint now = stamp ? clock_() : kNeverUsed;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto entry = takeLocked(tenant_id, stamp, now)) return entry;
  }
  // Not open: wait for any open or close in progress, then look again, since
  // a concurrent first lease of the same tenant may have opened it.
  std::lock_guard<std::mutex> open_lock(open_mu_);
  {
    base::TimePoint now = stamp ? clock_() : kNeverUsed;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto entry = takeLocked(tenant_id, stamp, now)) return entry;
  }
  return openLocked(std::string(tenant_id), must_be_registered, stamp, into_room_only);
}

Manager::OpenSettings Manager::admitOpenLocked(const std::string& tenant_id, bool must_be_registered) {
  if (self_hosted_(tenant_id)) throw ErrSelfHosted;
  checkTenantID(tenant_id);
  TenantExistsFn exists;
  OpenSettings settings;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stable until open_mu_ is released: a drop begins under open_mu_.
    if (auto it = dropping_.find(tenant_id); it != dropping_.end() && it->second > 0) {
      throw base::WithDetail(ErrTenantDropping, base::Quote(tenant_id));
    }
    if (must_be_registered) exists = tenant_exists_;
    settings.quota = quota_;
    settings.limits_reader = limits_reader_;
    settings.key = secret_key_;
    settings.key_proof = key_proof_;
    settings.clear_due_record = clear_due_record_;
  }
  if (exists) {
    bool registered = false;
    try {
      registered = exists(tenant_id);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "control: look up tenant {} before opening its store", base::Quote(tenant_id));
    }
    if (!registered) throw base::WithDetail(ErrTenantGone, base::Quote(tenant_id));
  }
  return settings;
}

std::shared_ptr<ManagedStore> Manager::openLocked(const std::string& tenant_id, bool must_be_registered, bool stamp,
                                                  bool into_room_only) {
  if (into_room_only) {
    // Spares the registration read while there is no room; decided again
    // below, where the room is taken.
    std::lock_guard<std::mutex> lock(mu_);
    if (wouldDisplaceParkedLocked(tenant_id)) return nullptr;
  }
  OpenSettings settings = admitOpenLocked(tenant_id, must_be_registered);
  const QuotaFn& quota = settings.quota;
  const std::string& key = settings.key;

  std::vector<std::shared_ptr<ManagedStore>> victims;
  bool refused;
  {
    // Room is decided and taken in this one hold: a lease may have taken the
    // only evictable store since the look above, and no reader may see the
    // room of the stores taken out before this open's entry is published.
    std::lock_guard<std::mutex> lock(mu_);
    if (into_room_only && wouldDisplaceParkedLocked(tenant_id)) return nullptr;
    victims = evictForCeilingLocked();
    refused = hard_ceiling_ && max_open_scopes_ > 0 && static_cast<int>(entries_.size()) >= max_open_scopes_;
    if (!refused) opening_ = tenant_id;
  }
  // Closed outside mu_ (leases of other stores go on) but under open_mu_,
  // so the store is closed before the open that needed the room begins.
  std::vector<std::string> closed;
  for (const auto& v : victims) {
    if (closeQuietly(*v)) closed.push_back(v->store->TenantID());
    ++evictions_;
  }
  recordClosedLocked(closed);
  if (refused) throw ErrScopeCeiling;

  std::shared_ptr<ManagedStore> entry;
  try {
    if (settings.clear_due_record) {
      try {
        settings.clear_due_record(tenant_id);
      } catch (const base::Error& e) {
        throw base::Wrapf(e, "control: clear due record of tenant {} before opening its store", base::Quote(tenant_id));
      }
    }
    std::unique_ptr<store::Store> s = timedOpenScope(dialect_->OpenTenant(tenants_dir_, tenant_id));
    entry = std::make_shared<ManagedStore>(std::move(s));
    try {
      // With no key configured this refuses a store that holds sealed values.
      entry->store->SetSecretKey(key, settings.key_proof);
      quota(tenant_id).apply(*entry->store);
      if (settings.limits_reader) {
        entry->store->SetPlanLimitsReader(
            [read = settings.limits_reader, tenant_id] { return read(tenant_id).Limits(); });
      }
    } catch (...) {
      closeQuietly(*entry);
      throw;
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      opening_.clear();
    }
    room_.notify_all();
    throw;
  }

  base::TimePoint now = stamp ? clock_() : kNeverUsed;
  std::lock_guard<std::mutex> lock(mu_);
  entry->ref_count = 1;
  entry->last_used = now;
  entries_.emplace(tenant_id, entry);
  opening_.clear();
  return entry;
}

std::unique_ptr<store::Store> Manager::timedOpenScope(std::unique_ptr<dialect::TenantScope> scope) {
  auto start = std::chrono::steady_clock::now();
  auto observe = [&] {
    ++open_attempts_;
    open_nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                       .count();
  };
  try {
    // OpenScope closes the scope itself when it fails.
    std::unique_ptr<store::Store> s = store::Store::OpenScope(std::move(scope), clock_);
    observe();
    // Counted here, where the store has opened: a later refusal of the lease
    // (the key or the plan limits) closes it again, but it was opened.
    ++opens_;
    return s;
  } catch (...) {
    observe();
    throw;
  }
}

// --- The ceiling --------------------------------------------------------------

std::vector<std::shared_ptr<ManagedStore>> Manager::evictForCeilingLocked() {
  std::vector<std::shared_ptr<ManagedStore>> victims;
  if (max_open_scopes_ <= 0) return victims;
  while (static_cast<int>(entries_.size()) >= max_open_scopes_) {
    auto it = coldestUnreferencedLocked();
    if (it == entries_.end()) break;
    victims.push_back(std::move(it->second));
    entries_.erase(it);
  }
  return victims;
}

bool Manager::wouldDisplaceParkedLocked(std::string_view tenant_id) const {
  if (entries_.count(tenant_id) > 0 || opening_ == tenant_id) return false;
  const int open = static_cast<int>(entries_.size()) + (opening_.empty() ? 0 : 1);
  if (max_open_scopes_ <= 0 || open < max_open_scopes_) return false;
  return std::none_of(entries_.begin(), entries_.end(), [](const auto& kv) {
    return kv.second->ref_count <= 0 && kv.second->parked <= 0;
  });
}

Manager::ByTenant<std::shared_ptr<ManagedStore>>::iterator Manager::coldestUnreferencedLocked() {
  bool unparked_exists = std::any_of(entries_.begin(), entries_.end(), [](const auto& kv) {
    return kv.second->ref_count <= 0 && kv.second->parked <= 0;
  });
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const ManagedStore& e = *it->second;
    if (e.ref_count > 0) continue;
    if (unparked_exists && e.parked > 0) continue;
    if (best == entries_.end() || usedEarlier(e.last_used, best->second->last_used)) best = it;
  }
  return best;
}

// --- Settings -----------------------------------------------------------------

void Manager::SetTenantExists(TenantExistsFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  tenant_exists_ = std::move(fn);
}

void Manager::SetDueRecords(DueRecordsWriteFn write, DueRecordClearFn clear) {
  std::lock_guard<std::mutex> lock(mu_);
  write_due_records_ = std::move(write);
  clear_due_record_ = std::move(clear);
}

void Manager::SetScopeCeiling(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_open_scopes_ = n > 0 ? n : 0;
  hard_ceiling_ = n > 0;
}

void Manager::SetMaxOpenScopes(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_open_scopes_ = n;
  hard_ceiling_ = false;
}

void Manager::SetQuotaResolver(QuotaFn fn) {
  if (!fn) fn = noLimits;
  std::lock_guard<std::mutex> lock(mu_);
  quota_ = std::move(fn);
}

void Manager::SetPlanLimitsReader(QuotaFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_reader_ = std::move(fn);
}

void Manager::SetSecretKey(std::string key, store::KeyProof proof) {
  // Under open_mu_, no open can publish a store keyed with the old key after
  // this has listed the open ones.
  std::lock_guard<std::mutex> open_lock(open_mu_);
  std::vector<std::shared_ptr<ManagedStore>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    secret_key_ = key;
    key_proof_ = proof;
    open.reserve(entries_.size());
    for (const auto& kv : entries_) open.push_back(kv.second);
  }
  // The first failure is kept as thrown, so callers still find its type.
  std::exception_ptr first;
  for (const auto& e : open) {
    try {
      e->store->SetSecretKey(key, proof);
    } catch (const base::Error&) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void Manager::CheckSecretKey(std::string_view tenant_id, std::string_view key) {
  std::lock_guard<std::mutex> open_lock(open_mu_);
  std::shared_ptr<ManagedStore> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = entries_.find(tenant_id); it != entries_.end()) {
      entry = it->second;
      ++entry->ref_count;  // no eviction closes it meanwhile
    }
  }
  if (entry) {
    struct Hold {
      Manager* m;
      ManagedStore* e;
      ~Hold() {
        std::lock_guard<std::mutex> lock(m->mu_);
        --e->ref_count;  // the last use stays as it was
      }
    } hold{this, entry.get()};
    entry->store->CheckSecretKey(key);
    return;
  }
  std::string id(tenant_id);
  admitOpenLocked(id, true);
  // Opened beside the table, under open_mu_ like every open, and never
  // published: no lease can reach a store that holds no key yet, and the
  // ceiling is exceeded by this one store for the length of the check.
  std::unique_ptr<store::Store> s = timedOpenScope(dialect_->OpenTenant(tenants_dir_, id));
  ManagedStore probe(std::move(s));
  try {
    probe.store->CheckSecretKey(key);
  } catch (...) {
    closeQuietly(probe);
    throw;
  }
  closeQuietly(probe);
}

void Manager::RefreshQuota(std::string_view tenant_id) {
  std::shared_ptr<ManagedStore> entry;
  QuotaFn quota;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(tenant_id);
    if (it == entries_.end()) return;
    entry = it->second;
    quota = quota_;
  }
  quota(std::string(tenant_id)).apply(*entry->store);
}

// --- Read-outs ----------------------------------------------------------------

int Manager::OpenCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(entries_.size());
}

ManagerCounters Manager::Counters() const {
  ManagerCounters c;
  c.StoreOpens = opens_.load();
  c.StoreOpenAttempts = open_attempts_.load();
  c.StoreOpenSeconds = static_cast<double>(open_nanos_.load()) / 1e9;
  c.StoreEvictions = evictions_.load();
  return c;
}

}  // namespace vn::control
