#include "server/park_shares.h"

namespace vn::server {
namespace {

std::size_t countOf(const std::map<std::string, std::size_t, std::less<>>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void lower(std::map<std::string, std::size_t, std::less<>>& m, const std::string& key) {
  auto it = m.find(key);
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
  if (!tenant.empty() && countOf(tenants_, tenant) >= limits_.per_tenant) return {nullptr, {}, {}, Refusal::kTenant};
  if (!credential.empty() && countOf(credentials_, credential) >= limits_.per_credential) {
    return {nullptr, {}, {}, Refusal::kCredential};
  }
  if (!tenant.empty()) ++tenants_[tenant];
  if (!credential.empty()) ++credentials_[credential];
  return {this, tenant, credential, Refusal::kNone};
}

void ParkShares::leave(const std::string& tenant, const std::string& credential) {
  std::lock_guard lock(mu_);
  if (!tenant.empty()) lower(tenants_, tenant);
  if (!credential.empty()) lower(credentials_, credential);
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
