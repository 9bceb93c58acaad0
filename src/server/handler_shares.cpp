#include "server/handler_shares.h"

#include <algorithm>

namespace vn::server {

void HandlerShares::Slot::Release() noexcept {
  if (owner_ == nullptr) return;
  HandlerShares* owner = std::exchange(owner_, nullptr);
  owner->Leave(tenant_);
  tenant_.reset();
}

void HandlerShares::SetLimits(Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  limits_.per_tenant = std::max<std::size_t>(limits_.per_tenant, 1);
}

HandlerShares::Limits HandlerShares::GetLimits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

HandlerShares::Entry HandlerShares::Enter(const std::string& tenant) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) {
    auto t = std::make_shared<Tenant>();
    t->id = tenant;
    it = tenants_.emplace(tenant, std::move(t)).first;
  }
  std::shared_ptr<Tenant> t = it->second;
  Entry out;
  // Requests already queued go first: a newcomer never overtakes them.
  if (t->running < limits_.per_tenant && t->queue.empty()) {
    ++t->running;
    out.slot = Slot(this, t);
    return out;
  }
  if (t->queue.size() < limits_.queue_per_tenant) {
    auto waiter = std::make_shared<Waiter>();
    waiter->tenant_ = t;
    t->queue.push_back(waiter);
    out.waiter = std::move(waiter);
    return out;
  }
  ForgetIfIdleLocked(t);
  return out;
}

HandlerShares::Slot HandlerShares::Claim(Waiter& waiter) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Tenant> t = waiter.tenant_;
  if (t == nullptr || waiter.claimed_) return {};
  waiter.claimed_ = true;
  if (waiter.handed_) return Slot(this, t);
  // Given up before its turn came: out of the queue, so the slot that
  // would have come to it goes to the next in line.
  auto& q = t->queue;
  q.erase(std::remove_if(q.begin(), q.end(), [&](const std::shared_ptr<Waiter>& w) { return w.get() == &waiter; }),
          q.end());
  ForgetIfIdleLocked(t);
  return {};
}

void HandlerShares::Leave(const std::shared_ptr<Tenant>& tenant) noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    // Handed on while the tenant is within its share (the limit may have
    // been lowered meanwhile: then the place is simply given back).
    if (!tenant->queue.empty() && tenant->running <= limits_.per_tenant) {
      next = std::move(tenant->queue.front());
      tenant->queue.pop_front();
      next->handed_ = true;
    } else {
      --tenant->running;
      ForgetIfIdleLocked(tenant);
    }
  }
  // Outside the lock: closing runs the front's wake-up of the suspended
  // request.
  if (next != nullptr) next->granted_->Close();
}

void HandlerShares::ForgetIfIdleLocked(const std::shared_ptr<Tenant>& tenant) {
  if (tenant->running != 0 || !tenant->queue.empty()) return;
  auto it = tenants_.find(tenant->id);
  if (it != tenants_.end() && it->second == tenant) tenants_.erase(it);
}

std::size_t HandlerShares::Running(const std::string& tenant) const {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second->running;
}

std::size_t HandlerShares::Queued(const std::string& tenant) const {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second->queue.size();
}

}  // namespace vn::server
