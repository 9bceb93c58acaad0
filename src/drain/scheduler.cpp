#include "drain/scheduler.h"

#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace vn::drain {

Scheduler::Scheduler(SchedulerOptions options, TenantsFn tenants, PassFn pass)
    : options_(std::move(options)),
      tenants_(std::move(tenants)),
      pass_(std::move(pass)),
      pass_ctx_(base::Context::WithCancel(base::Context::Background())) {
  workers_.reserve(options_.workers);
  for (std::size_t i = 0; i < options_.workers; ++i) workers_.push_back(std::make_unique<Worker>());
  try {
    for (auto& w : workers_) {
      w->thread = std::thread([this, worker = w.get()] { workerLoop(*worker); });
    }
  } catch (...) {
    // The workers already started wait for work: stop them before the
    // error leaves, or their threads would outlive the scheduler.
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (auto& w : workers_) w->wake.notify_one();
    }
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
    throw;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : workers_) free_.push_back(w.get());
}

Scheduler::~Scheduler() { Stop(std::chrono::steady_clock::now()); }

SteadyTime Scheduler::now() const { return options_.now ? options_.now() : std::chrono::steady_clock::now(); }

void Scheduler::Tick() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  // Listed outside the lock: a control-database read must not hold up the
  // passes' bookkeeping or their yield tests.
  std::vector<std::string> listed;
  try {
    listed = tenants_();
  } catch (...) {
    base::Log("{}: list tenants: {}", options_.label, base::FromCurrentException().what());
    return;
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  // Deleted tenants, and tenants whose data moved to their own box, are
  // forgotten with their slowness once nothing of theirs is queued or
  // running.
  std::unordered_set<std::string> present(listed.begin(), listed.end());
  for (auto it = records_.begin(); it != records_.end();) {
    const TenantState& t = it->second;
    if (!present.contains(it->first) && !t.queued && !t.in_flight) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  // Each cycle starts one place further down the list, so the first
  // places, which go to free workers first, are shared by every tenant.
  const std::size_t n = listed.size();
  if (n > 0) {
    const std::size_t start = rotate_ % n;
    rotate_ = start + 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& id = listed[(start + i) % n];
      TenantState& t = records_[id];
      if (t.queued || t.in_flight) continue;  // never queued twice, nor while its pass runs
      t.queued = true;
      (t.slow ? slow_ : fast_).push_back(id);
    }
  }
  dispatchLocked();
}

void Scheduler::BeginStop() {
  std::lock_guard<std::mutex> lock(mu_);
  beginStopLocked();
}

void Scheduler::beginStopLocked() {
  if (stopping_) return;
  stopping_ = true;
  for (const std::deque<std::string>* lane : {&fast_, &slow_}) {
    for (const std::string& id : *lane) records_[id].queued = false;
  }
  fast_.clear();
  slow_.clear();
  // Idle workers end; busy ones end after their pass.
  for (auto& w : workers_) w->wake.notify_one();
}

bool Scheduler::Stop(SteadyTime deadline) {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return true;
  beginStopLocked();
  const bool in_time = idle_.wait_until(lock, deadline, [this] { return busy_ == 0; });
  if (!in_time) {
    const std::size_t late = busy_;
    // Cancelling runs the context's callbacks on this thread; a pass's own
    // callback may need the lock.
    lock.unlock();
    base::Log("{}: {} passes still running at the shutdown deadline; cancelling them", options_.label, late);
    pass_ctx_.Cancel();
    lock.lock();
    // Waited for without a bound: a pass past its cancellation still uses
    // its tenant's store, which the caller closes once this returns.
    idle_.wait(lock, [this] { return busy_ == 0; });
  }
  stopped_ = true;
  lock.unlock();
  for (auto& w : workers_) w->thread.join();
  return in_time;
}

std::size_t Scheduler::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}

std::optional<TenantState> Scheduler::StateOf(const std::string& tenant_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(tenant_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void Scheduler::workerLoop(Worker& w) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    w.wake.wait(lock, [&] { return w.tenant.has_value() || stopping_; });
    if (!w.tenant) return;
    std::string tenant_id = std::move(*w.tenant);
    w.tenant.reset();
    const Lane lane = w.lane;
    if (stopping_) {
      // Assigned just before the stop, never started: the tenant's work
      // stays due for the next run of the daemon.
      finishLocked(w, tenant_id, lane, std::nullopt);
      continue;
    }
    lock.unlock();
    const SteadyTime start = now();
    const YieldFn yield = [this, lane] {
      std::lock_guard<std::mutex> l(mu_);
      return waitingForLocked(lane);
    };
    try {
      pass_(pass_ctx_, tenant_id, yield);
    } catch (...) {
      base::Log("{}: pass for tenant {}: {}", options_.label, tenant_id, base::FromCurrentException().what());
    }
    const base::Duration took = now() - start;
    lock.lock();
    finishLocked(w, tenant_id, lane, took);
  }
}

void Scheduler::finishLocked(Worker& w, const std::string& tenant_id, Lane lane, std::optional<base::Duration> took) {
  --busy_;
  if (lane == Lane::kSlow) --busy_slow_;
  auto it = records_.find(tenant_id);
  if (it != records_.end()) {
    TenantState& t = it->second;
    t.in_flight = false;
    if (took) {
      t.slow = *took >= options_.slow_after;
      t.slow_passes = t.slow ? t.slow_passes + 1 : 0;
    }
  }
  free_.push_back(&w);
  // A finished worker takes the next waiting tenant at once rather than at
  // the next tick.
  dispatchLocked();
  idle_.notify_all();
}

void Scheduler::dispatchLocked() {
  while (!stopping_ && busy_ < options_.workers && !free_.empty()) {
    std::optional<std::pair<std::string, Lane>> next = nextLocked();
    if (!next) return;
    TenantState& t = records_[next->first];
    t.queued = false;
    t.in_flight = true;
    ++busy_;
    if (next->second == Lane::kSlow) ++busy_slow_;
    Worker* w = free_.back();
    free_.pop_back();
    w->tenant = std::move(next->first);
    w->lane = next->second;
    w->wake.notify_one();
  }
}

std::optional<std::pair<std::string, Scheduler::Lane>> Scheduler::nextLocked() {
  const bool take_fast =
      slow_.empty() || (busy_slow_ >= options_.slow_cap && !fast_.empty()) || (!slow_turn_ && !fast_.empty());
  if (take_fast) {
    if (fast_.empty()) return std::nullopt;
    slow_turn_ = !slow_.empty();
    std::string id = std::move(fast_.front());
    fast_.pop_front();
    return std::make_pair(std::move(id), Lane::kFast);
  }
  slow_turn_ = false;
  const std::size_t i = leastSlowLocked();
  std::string id = std::move(slow_[i]);
  slow_.erase(slow_.begin() + static_cast<std::ptrdiff_t>(i));
  return std::make_pair(std::move(id), Lane::kSlow);
}

std::size_t Scheduler::leastSlowLocked() const {
  std::size_t best = 0;
  int best_count = 0;
  for (std::size_t i = 0; i < slow_.size(); ++i) {
    auto it = records_.find(slow_[i]);
    const int count = it == records_.end() ? 0 : it->second.slow_passes;
    if (i == 0 || count < best_count) {
      best = i;
      best_count = count;
    }
  }
  return best;
}

bool Scheduler::waitingForLocked(Lane lane) const {
  if (stopping_) return true;
  if (!fast_.empty()) return true;
  if (slow_.empty()) return false;
  if (lane == Lane::kSlow) return true;
  // A fast-lane pass with only slow tenants waiting gives way only while
  // the slow lane has room to take one.
  return busy_slow_ < options_.slow_cap;
}

}  // namespace vn::drain
