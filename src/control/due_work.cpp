#include "control/due_work.h"

#include <algorithm>

namespace vn::control {

void DueWork::Touch(std::string_view tenant) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tenants_.find(tenant);
  // A tenant never visited is due already.
  if (it == tenants_.end()) return;
  touchLocked(it->second);
}

void DueWork::TouchAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // Tenants never visited are due already.
  for (auto& [id, t] : tenants_) touchLocked(t);
}

void DueWork::touchLocked(TenantState& t) {
  ++t.touches;
  t.unvisited_next = 0;
  for (auto& [pass, state] : t.passes) state.next = 0;
}

void DueWork::TouchPass(std::string_view pass, std::string_view tenant) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tenants_.find(tenant);
  // A tenant never visited is due already.
  if (it == tenants_.end()) return;
  // Made here if the pass has not finished a visit yet: one in progress
  // must not end as if nothing had happened.
  PassState& p = it->second.passes[std::string(pass)];
  ++p.generation;
  p.next = 0;
}

std::optional<DueWork::Visit> DueWork::Begin(std::string_view pass, std::string_view tenant, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) it = tenants_.emplace(std::string(tenant), TenantState{}).first;
  TenantState& t = it->second;
  auto p = t.passes.find(pass);
  std::uint64_t pass_generation = 0;
  if (p != t.passes.end()) {
    if (p->second.next > now) return std::nullopt;
    pass_generation = p->second.generation;
  } else if (t.unvisited_next > now) {
    return std::nullopt;
  }
  // Both counters only grow, so their sum changes with either.
  return Visit{std::string(pass), std::string(tenant), t.touches + pass_generation};
}

void DueWork::Done(const Visit& visit, std::optional<std::int64_t> next) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tenants_.find(visit.tenant);
  if (it == tenants_.end()) return;  // forgotten meanwhile
  TenantState& t = it->second;
  PassState& p = t.passes[visit.pass];
  // Touched since the visit began: what it saw may be out of date.
  if (t.touches + p.generation != visit.generation) return;
  p.next = next.value_or(kNever);
}

void DueWork::Forget(std::string_view tenant) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = tenants_.find(tenant); it != tenants_.end()) tenants_.erase(it);
}

void DueWork::Register(std::string_view pass) {
  std::lock_guard<std::mutex> lock(mu_);
  if (registered_.find(pass) == registered_.end()) registered_.emplace(pass);
}

std::optional<std::int64_t> DueWork::NextDue(std::string_view tenant) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return 0;
  const TenantState& t = it->second;
  std::int64_t next = kNever;
  for (const std::string& pass : registered_) {
    auto p = t.passes.find(pass);
    next = std::min(next, p != t.passes.end() ? p->second.next : t.unvisited_next);
  }
  // A pass that only another one feeds is counted too: the work left for it
  // must not be forgotten because it has not run yet in this process.
  for (const auto& [pass, state] : t.passes) next = std::min(next, state.next);
  if (next == kNever) return std::nullopt;
  return next;
}

void DueWork::Seed(std::string_view tenant, std::optional<std::int64_t> next) {
  std::lock_guard<std::mutex> lock(mu_);
  if (tenants_.find(tenant) != tenants_.end()) return;
  TenantState t;
  t.unvisited_next = next.value_or(kNever);
  tenants_.emplace(std::string(tenant), std::move(t));
}

std::size_t DueWork::IdleCount(std::string_view pass, std::int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t idle = 0;
  for (const auto& [id, t] : tenants_) {
    auto p = t.passes.find(pass);
    if (p != t.passes.end() ? p->second.next > now : t.unvisited_next > now) ++idle;
  }
  return idle;
}

}  // namespace vn::control
