// The manager beyond the plain lease: sweeps, parking, idle eviction,
// dropping tenants with erase retries, and closing.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "control/manager.h"
#include "control/due_records.h"
#include "control/manager_internal.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"

namespace vn::control {
namespace {

constexpr base::Duration kFirstEraseRetryDelay = std::chrono::seconds(60);
constexpr base::Duration kMaxEraseRetryDelay = std::chrono::hours(1);

}  // namespace

// The platform's one-shot timers: one thread, started on first use, runs
// each action at its deadline. Actions run without the queue's lock, so an
// action may arm or stop timers.
class Manager::TimerQueue {
 public:
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Drops pending actions and waits for a running one to end. The thread
  // handle is taken out under the lock, and once done_ is set no call
  // starts a thread or queues an action, so an After racing with the
  // destructor (from the running action or any other thread) never touches
  // the handle being joined.
  ~TimerQueue() {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      pending_.clear();
      worker = std::move(thread_);
    }
    cv_.notify_all();
    if (worker.joinable()) worker.join();
  }

  // Runs `action` on the queue's thread after `delay`. Once the queue is
  // being destroyed the action is dropped and the timer does nothing.
  std::unique_ptr<EraseTimer> After(base::Duration delay, std::function<void()> action) {
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = ++next_id_;
      if (!done_) {
        pending_.emplace(Key{std::chrono::steady_clock::now() + delay, id}, std::move(action));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      }
    }
    cv_.notify_all();
    return std::make_unique<Timer>(this, id);
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  class Timer final : public EraseTimer {
   public:
    Timer(TimerQueue* queue, std::uint64_t id) : queue_(queue), id_(id) {}
    void Stop() override { queue_->cancel(id_); }

   private:
    TimerQueue* const queue_;  // outlives every timer: both belong to the manager
    const std::uint64_t id_;
  };

  void cancel(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first.second == id) {
        pending_.erase(it);
        return;
      }
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      std::function<void()> action = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      action();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> pending_ VN_GUARDED_BY(mu_);
  std::uint64_t next_id_ VN_GUARDED_BY(mu_) = 0;
  bool done_ VN_GUARDED_BY(mu_) = false;
  std::thread thread_ VN_GUARDED_BY(mu_);
};

Manager::Manager(std::shared_ptr<const dialect::Dialect> dialect, std::string tenants_dir,
                 base::Duration idle_timeout, base::ClockFn clock, QuotaFn quota, SelfHostedFn self_hosted)
    : dialect_(std::move(dialect)),
      tenants_dir_(std::move(tenants_dir)),
      idle_timeout_(idle_timeout),
      clock_(std::move(clock)),
      self_hosted_(std::move(self_hosted)),
      quota_(std::move(quota)),
      erase_retry_delay_(kFirstEraseRetryDelay),
      timer_queue_(std::make_unique<TimerQueue>()) {}

Manager::~Manager() {
  bool closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed = closed_;
  }
  if (closed) return;
  try {
    Close();
  } catch (...) {
    base::Log("tenant-store manager: close: {}", base::FromCurrentException().what());
  }
}

bool Manager::closeQuietly(ManagedStore& entry) noexcept {
  try {
    entry.store->Close();
    return true;
  } catch (...) {
    // The entry is gone either way; holders of a lease see the closed
    // database on their next call.
    base::Log("tenant {}: close store: {}", entry.store->TenantID(), base::FromCurrentException().what());
    return false;
  }
}

void Manager::recordClosedLocked(const std::vector<std::string>& tenant_ids) noexcept {
  if (tenant_ids.empty()) return;
  DueRecordsWriteFn write;
  {
    std::lock_guard<std::mutex> lock(mu_);
    write = write_due_records_;
  }
  if (!write) return;
  try {
    std::vector<DueRecord> records;
    records.reserve(tenant_ids.size());
    for (const std::string& id : tenant_ids) records.push_back({id, due_.NextDue(id)});
    write(records);
  } catch (...) {
    // Without a record the tenant is visited once after the next start,
    // which is where every tenant began.
    base::Log("manager: record due work of {} closed store(s): {}", tenant_ids.size(),
              base::FromCurrentException().what());
  }
}

// --- Sweeps -------------------------------------------------------------------

void Manager::Sweep(std::string_view tenant_id, const std::function<void(store::Store&)>& fn) {
  sweep(tenant_id, true, fn);
}

void Manager::sweep(std::string_view tenant_id, bool must_be_registered,
                    const std::function<void(store::Store&)>& fn) {
  std::shared_ptr<ManagedStore> entry = reserve(tenant_id, false, must_be_registered);
  struct End {
    Manager* m;
    std::string_view id;
    const std::shared_ptr<ManagedStore>& entry;
    ~End() { m->endSweep(id, entry); }
  } end{this, tenant_id, entry};
  fn(*entry->store);
}

void Manager::endSweep(std::string_view tenant_id, const std::shared_ptr<ManagedStore>& entry) noexcept {
  // Only a store that no request has touched since the sweep opened it, and
  // that nobody holds, is closed; the table must still name this very entry.
  auto closable = [&]() VN_REQUIRES(mu_) {
    if (entry->ref_count > 0 || entry->last_used != base::TimePoint{}) return false;
    auto it = entries_.find(tenant_id);
    return it != entries_.end() && it->second == entry;
  };
  const base::TimePoint now = clock_();
  bool close;
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --entry->ref_count;
    entry->let_go = now;
    close = closable();
    if (!close) trim = trimDueLocked(now);
  }
  if (!close) {
    if (trim) trimQuietly(now);
    return;
  }
  // Closing is a change to the set of open stores: take open_mu_ first, then
  // check again, since a lease may have arrived in between.
  std::lock_guard<std::mutex> open_lock(open_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closable()) return;
    entries_.erase(entries_.find(tenant_id));
  }
  room_.notify_all();
  if (closeQuietly(*entry)) recordClosedLocked({std::string(tenant_id)});
}

// --- Parking --------------------------------------------------------------------

ParkMark Manager::ParkScope(std::string_view tenant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(tenant_id);
  if (it == entries_.end()) return ParkMark();
  ++it->second->parked;
  return ParkMark(this, it->second);
}

void Manager::unpark(const std::shared_ptr<ManagedStore>& entry) noexcept {
  bool unmarked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unmarked = --entry->parked <= 0;
  }
  // An unmarked store is the first to go for the ceiling: a poll waiting for
  // room may go on.
  if (unmarked) room_.notify_all();
}

bool Manager::ResumeWouldDisplaceParked(std::string_view tenant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return wouldDisplaceParkedLocked(tenant_id);
}

// --- Idle eviction ------------------------------------------------------------

int Manager::EvictIdle() {
  base::TimePoint now = clock_();
  std::unique_lock<std::mutex> open_lock(open_mu_);
  std::vector<std::shared_ptr<ManagedStore>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const ManagedStore& e = *it->second;
      if (e.ref_count <= 0 && now - e.last_used >= idle_timeout_) {
        idle.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!idle.empty()) room_.notify_all();
  std::vector<std::string> closed;
  for (const auto& e : idle) {
    if (closeQuietly(*e)) closed.push_back(e->store->TenantID());
    ++evictions_;
  }
  recordClosedLocked(closed);
  open_lock.unlock();
  trimIdle(now);
  return static_cast<int>(idle.size());
}

// --- Trimming idle stores -----------------------------------------------------

namespace {

// How often letting go of a store looks for idle ones to trim: each look
// walks the table of open stores under mu_.
constexpr base::Duration kTrimEvery = std::chrono::seconds(5);

}  // namespace

int Manager::TrimIdle() { return trimIdle(clock_()); }

bool Manager::trimDueLocked(base::TimePoint now) {
  if (now < next_trim_) return false;
  next_trim_ = now + kTrimEvery;
  return true;
}

void Manager::trimQuietly(base::TimePoint now) noexcept {
  try {
    trimIdle(now);
  } catch (...) {
    // Only memory can fail here; the stores keep their caches until the
    // next trim.
    base::Log("manager: trim idle stores: {}", base::FromCurrentException().what());
  }
}

int Manager::trimIdle(base::TimePoint now) {
  std::vector<std::shared_ptr<ManagedStore>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_trim_ = now + kTrimEvery;
    for (const auto& [id, e] : entries_) {
      if (e->ref_count > 0 || !e->warm || now - e->let_go < kStoreTrimAfter) continue;
      e->warm = false;
      idle.push_back(e);
    }
  }
  // Outside mu_: a release touches each connection's cached pages. The
  // entries held here keep their stores alive even if they close meanwhile
  // (a closed one is skipped), and a lease arriving now only finds the
  // connection busy for that long, or its caches gone.
  int trimmed = 0;
  for (const auto& e : idle) {
    if (e->store->DB().ReleaseMemory()) ++trimmed;
  }
  return trimmed;
}

// --- Drop and erase -----------------------------------------------------------

void Manager::Drop(std::string_view tenant_id) {
  checkTenantID(tenant_id);
  std::shared_ptr<ManagedStore> entry = beginDrop(tenant_id);
  struct End {
    Manager* m;
    std::string_view id;
    ~End() { m->endDrop(id); }
  } end{this, tenant_id};
  // Outside both locks: the close waits for statements of lease holders
  // still running, and the erase may be slow; the drop count keeps every
  // lease of this tenant out meanwhile.
  if (entry) closeQuietly(*entry);
  try {
    dialect_->DropTenant(tenants_dir_, tenant_id);
  } catch (...) {
    scheduleEraseRetry(tenant_id);
    throw;
  }
  cancelEraseRetry(tenant_id);
  due_.Forget(tenant_id);
  DueRecordClearFn clear;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clear = clear_due_record_;
  }
  try {
    if (clear) clear(std::string(tenant_id));
  } catch (const base::Error& e) {
    // A record left behind names a tenant no pass lists any more.
    base::Log("manager: forget due record of dropped tenant {}: {}", tenant_id, e.what());
  }
}

std::shared_ptr<ManagedStore> Manager::beginDrop(std::string_view tenant_id) {
  // open_mu_ first: an open of this tenant in progress finishes (and is
  // taken out below) before the drop count rises, and no open can start
  // after it without seeing the count.
  std::lock_guard<std::mutex> open_lock(open_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  auto d = dropping_.find(tenant_id);
  if (d == dropping_.end()) d = dropping_.emplace(std::string(tenant_id), 0).first;
  ++d->second;
  auto it = entries_.find(tenant_id);
  if (it == entries_.end()) return nullptr;
  std::shared_ptr<ManagedStore> entry = std::move(it->second);
  entries_.erase(it);
  room_.notify_all();
  return entry;
}

void Manager::endDrop(std::string_view tenant_id) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  auto d = dropping_.find(tenant_id);
  if (d != dropping_.end() && --d->second <= 0) dropping_.erase(d);
}

bool Manager::ErasePending(std::string_view tenant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (erase_retries_.count(tenant_id) > 0) return true;
  auto d = dropping_.find(tenant_id);
  return d != dropping_.end() && d->second > 0;
}

void Manager::scheduleEraseRetry(std::string_view tenant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || erase_retries_.count(tenant_id) > 0) return;
  armEraseRetryLocked(std::string(tenant_id), erase_retry_delay_);
}

void Manager::cancelEraseRetry(std::string_view tenant_id) {
  std::unique_ptr<EraseTimer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = erase_retries_.find(tenant_id);
    if (it == erase_retries_.end()) return;
    timer = std::move(it->second.timer);
    erase_retries_.erase(it);
  }
  // Stopped after mu_ is released: a stopped action that has begun finds
  // its record gone and does nothing.
  timer->Stop();
}

void Manager::armEraseRetryLocked(const std::string& tenant_id, base::Duration delay) {
  std::uint64_t generation = ++erase_generation_;
  std::unique_ptr<EraseTimer> timer = afterFuncLocked(
      delay, [this, tenant_id, generation, delay] { eraseRetryFired(tenant_id, generation, delay); });
  erase_retries_[tenant_id] = EraseRetry{generation, std::move(timer)};
}

std::unique_ptr<EraseTimer> Manager::afterFuncLocked(base::Duration delay, std::function<void()> action) {
  if (erase_after_func_) return erase_after_func_(delay, std::move(action));
  return timer_queue_->After(delay, std::move(action));
}

void Manager::eraseRetryFired(const std::string& tenant_id, std::uint64_t generation,
                              base::Duration delay) noexcept {
  auto stillMine = [&]() VN_REQUIRES(mu_) {
    auto it = erase_retries_.find(tenant_id);
    return !closed_ && it != erase_retries_.end() && it->second.generation == generation;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stillMine()) return;
  }
  try {
    // A success cancels this retry; a failure finds it still recorded and
    // arms nothing, so the next arming is done below.
    Drop(tenant_id);
    base::Log("erase retry for tenant {} succeeded", tenant_id);
    return;
  } catch (...) {
    base::Log("erase retry for tenant {} failed; retrying: {}", tenant_id, base::FromCurrentException().what());
  }
  try {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stillMine()) return;
    armEraseRetryLocked(tenant_id, std::min<base::Duration>(2 * delay, kMaxEraseRetryDelay));
  } catch (...) {
    base::Log("erase retry for tenant {} could not be armed again: {}", tenant_id,
              base::FromCurrentException().what());
  }
}

void Manager::SetEraseAfterFuncForTest(EraseAfterFunc fn) {
  std::lock_guard<std::mutex> lock(mu_);
  erase_after_func_ = std::move(fn);
}

// --- Close --------------------------------------------------------------------

void Manager::Close() {
  std::lock_guard<std::mutex> open_lock(open_mu_);
  std::vector<std::unique_ptr<EraseTimer>> timers;
  std::vector<std::shared_ptr<ManagedStore>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& kv : erase_retries_) timers.push_back(std::move(kv.second.timer));
    erase_retries_.clear();
    for (auto& kv : entries_) open.push_back(std::move(kv.second));
    entries_.clear();
  }
  room_.notify_all();
  // A retry that has already begun finds closed_ set and stops there.
  for (const auto& t : timers) t->Stop();
  std::optional<base::Error> first;
  std::vector<std::string> closed;
  for (const auto& e : open) {
    try {
      e->store->Close();
      closed.push_back(e->store->TenantID());
    } catch (const base::Error& err) {
      if (!first) first = err;
    }
  }
  // So that the next start need not open these stores to learn what is due.
  recordClosedLocked(closed);
  if (first) throw *first;
}

}  // namespace vn::control
