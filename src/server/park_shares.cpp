/*
 * Keeps per-tenant and per-credential counts of parked polls in two ordered maps under one mutex.
 * Enter checks both limits before it changes either map, then counts in each named map and returns
 * the entries' iterators inside a Ticket. The Ticket's destructor calls leave, which lowers those
 * same entries.
 */
#include "server/park_shares.h"

namespace vn::server {
namespace {

// An absent key counts as zero, and lookups never insert, so only counted names have entries.
std::size_t countOf(const ParkShares::Counts& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// end() marks "not counted in this map". A count of 1 is erased rather than left at zero, so the
// maps hold only names with parked polls: 2 becomes 1, then 1 is erased.
void lower(ParkShares::Counts& m, ParkShares::Counts::iterator it) {
  if (it == m.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    m.erase(it);
  }
}

}  // namespace

void ParkShares::SetLimits(Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

ParkShares::Ticket ParkShares::Enter(const std::string& tenant, const std::string& credential) {
  std::lock_guard lock(mu_);
  // The tenant is checked first, so when both shares are full the refusal names the tenant. A
  // refused ticket has a null owner and gives nothing back.
  if (!tenant.empty() && countOf(tenants_, tenant) >= limits_.per_tenant) {
    return {nullptr, tenants_.end(), credentials_.end(), Refusal::kTenant};
  }
  if (!credential.empty() && countOf(credentials_, credential) >= limits_.per_credential) {
    return {nullptr, tenants_.end(), credentials_.end(), Refusal::kCredential};
  }
  Counts::iterator t = tenants_.end();
  Counts::iterator c = credentials_.end();
  // try_emplace inserts a zero only when the name is absent. std::map iterators stay valid across
  // other inserts and erases, which the ticket's stored iterators rely on.
  if (!tenant.empty()) t = tenants_.try_emplace(tenant, 0).first;
  if (!credential.empty()) c = credentials_.try_emplace(credential, 0).first;
  if (t != tenants_.end()) ++t->second;
  if (c != credentials_.end()) ++c->second;
  return {this, t, c, Refusal::kNone};
}

void ParkShares::leave(Counts::iterator tenant, Counts::iterator credential) {
  std::lock_guard lock(mu_);
  lower(tenants_, tenant);
  lower(credentials_, credential);
}

std::size_t ParkShares::TenantOpen(const std::string& tenant) const {
  std::lock_guard lock(mu_);
  return countOf(tenants_, tenant);
}

std::size_t ParkShares::CredentialOpen(const std::string& credential) const {
  std::lock_guard lock(mu_);
  return countOf(credentials_, credential);
}

}  // namespace vn::server
