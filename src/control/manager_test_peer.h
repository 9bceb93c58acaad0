// Test-only access to the manager's internals, and the stand-ins the
// manager's and the backups' tests share: a dialect whose erase can be made
// to fail or to wait and whose open can be made to wait, and one-shot timers
// that fire when the test says so.
// Included by tests only.
//
//   auto d = std::make_shared<FaultDialect>(Dialect());
//   d->FailDrops(1);
//   int n = ManagerTestPeer::RefCount(*manager, id);
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/manager.h"
#include "control/manager_internal.h"
#include "dialect/dialect.h"

namespace vn::control {

class ManagerTestPeer {
 public:
  // -1 when the tenant's store is not open.
  static int RefCount(Manager& m, std::string_view id) {
    std::lock_guard<std::mutex> lock(m.mu_);
    auto it = m.entries_.find(id);
    return it == m.entries_.end() ? -1 : it->second->ref_count;
  }
  static int Parked(Manager& m, std::string_view id) {
    std::lock_guard<std::mutex> lock(m.mu_);
    auto it = m.entries_.find(id);
    return it == m.entries_.end() ? -1 : it->second->parked;
  }
  static base::TimePoint LastUsed(Manager& m, std::string_view id) {
    std::lock_guard<std::mutex> lock(m.mu_);
    auto it = m.entries_.find(id);
    return it == m.entries_.end() ? base::TimePoint::max() : it->second->last_used;
  }
  static void SetLastUsed(Manager& m, std::string_view id, base::TimePoint t) {
    std::lock_guard<std::mutex> lock(m.mu_);
    m.entries_.find(id)->second->last_used = t;
  }
  static bool IsOpen(Manager& m, std::string_view id) { return RefCount(m, id) >= 0; }
  // The tenant's open store, looked at without a lease; null when not open.
  static store::Store* OpenStore(Manager& m, std::string_view id) {
    std::lock_guard<std::mutex> lock(m.mu_);
    auto it = m.entries_.find(id);
    return it == m.entries_.end() ? nullptr : it->second->store.get();
  }
  static std::string TenantDir(Manager& m, std::string_view id) { return m.tenantDir(id); }
  static Lease AcquireUnregistered(Manager& m, std::string_view id) { return m.acquire(id, false); }
};

}  // namespace vn::control

namespace vn::control::test_support {

// The engine under test, with an erase that can be made to fail or to wait.
class FaultDialect final : public dialect::Dialect {
 public:
  explicit FaultDialect(std::shared_ptr<const dialect::Dialect> real) : real_(std::move(real)) {}

  // The next `n` erases fail with "test: erase failed" without touching
  // storage.
  void FailDrops(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_drops_ = n;
  }
  // The next erase signals that it started and waits for ReleaseDrop.
  void HoldNextDrop() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
    held_ = false;
    released_ = false;
  }
  void WaitDropHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void ReleaseDrop() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The next open of a tenant's storage signals that it started and waits
  // for ReleaseOpen (the manager holds open_mu_ meanwhile).
  void HoldNextOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_open_ = true;
    open_held_ = false;
    open_released_ = false;
  }
  void WaitOpenHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_held_; });
  }
  void ReleaseOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    open_released_ = true;
    cv_.notify_all();
  }
  int Drops() const {
    std::lock_guard<std::mutex> lock(mu_);
    return drops_;
  }

  void DropTenant(std::string_view root, std::string_view tenant_id) const override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++drops_;
      if (hold_) {
        hold_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      if (fail_drops_ > 0) {
        --fail_drops_;
        throw base::Error("test: erase failed");
      }
    }
    real_->DropTenant(root, tenant_id);
  }

  std::string DSN(std::string_view data_dir, std::string_view name) const override {
    return real_->DSN(data_dir, name);
  }
  bool HasColumn(dialect::Executor& db, std::string_view table, std::string_view column) const override {
    return real_->HasColumn(db, table, column);
  }
  bool IsUniqueViolation(const base::Error* err) const override { return real_->IsUniqueViolation(err); }
  void LockRow(dialect::Tx& tx, std::string_view table, std::string_view key_column,
               const dialect::Value& key) const override {
    real_->LockRow(tx, table, key_column, key);
  }
  std::string_view Name() const override { return real_->Name(); }
  std::unique_ptr<dialect::Database> Open(std::string_view dsn) const override { return real_->Open(dsn); }
  std::unique_ptr<dialect::TenantScope> OpenTenant(std::string_view root, std::string_view tenant_id) const override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (hold_open_) {
        hold_open_ = false;
        open_held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_released_; });
      }
    }
    return real_->OpenTenant(root, tenant_id);
  }
  std::string Rebind(std::string_view query) const override { return real_->Rebind(query); }
  void Snapshot(dialect::Database& db, std::string_view dest) const override { real_->Snapshot(db, dest); }
  void SnapshotFile(std::string_view path, std::string_view dest, const base::Context& ctx) const override {
    real_->SnapshotFile(path, dest, ctx);
  }
  bool SupportsReturning() const override { return real_->SupportsReturning(); }
  std::string TenantDir(std::string_view root, std::string_view tenant_id) const override {
    return real_->TenantDir(root, tenant_id);
  }
  bool TransactionalDDL() const override { return real_->TransactionalDDL(); }

 private:
  const std::shared_ptr<const dialect::Dialect> real_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int fail_drops_ = 0;
  mutable int drops_ = 0;
  mutable bool hold_ = false;
  mutable bool held_ = false;
  mutable bool released_ = false;
  mutable bool hold_open_ = false;
  mutable bool open_held_ = false;
  mutable bool open_released_ = false;
};

// One-shot timers that fire only when the test calls Fire.
class FakeTimers {
 public:
  struct Armed {
    base::Duration delay;
    std::function<void()> action;
    std::shared_ptr<bool> stopped;  // by Stop
    bool fired = false;
  };

  EraseAfterFunc Func() {
    return [this](base::Duration delay, std::function<void()> action) -> std::unique_ptr<EraseTimer> {
      auto stopped = std::make_shared<bool>(false);
      {
        std::lock_guard<std::mutex> lock(mu_);
        armed_.push_back(Armed{delay, std::move(action), stopped, false});
      }
      return std::make_unique<Timer>(this, stopped);
    };
  }

  // Every timer armed so far, in order.
  std::vector<base::Duration> Delays() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<base::Duration> out;
    for (const Armed& a : armed_) out.push_back(a.delay);
    return out;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return armed_.size();
  }
  bool Stopped(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return *armed_.at(i).stopped;
  }
  // Runs the action of timer `i` on the calling thread, as a platform timer
  // would on its own, unless it fired already or was stopped (with
  // `even_if_stopped`: as if Stop came too late). Returns whether it ran.
  bool Fire(std::size_t i, bool even_if_stopped = false) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Armed& a = armed_.at(i);
      if ((*a.stopped && !even_if_stopped) || a.fired) return false;
      a.fired = true;
      action = a.action;
    }
    action();
    return true;
  }

 private:
  class Timer final : public EraseTimer {
   public:
    Timer(FakeTimers* owner, std::shared_ptr<bool> stopped) : owner_(owner), stopped_(std::move(stopped)) {}
    void Stop() override {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      *stopped_ = true;
    }

   private:
    FakeTimers* owner_;
    std::shared_ptr<bool> stopped_;
  };

  mutable std::mutex mu_;
  std::vector<Armed> armed_;
};

}  // namespace vn::control::test_support
