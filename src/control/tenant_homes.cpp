#include "control/tenant_homes.h"

namespace vn::control {

TenantHome TenantHomes::Of(const std::string& tenant_id, const Loader& load) {
  std::uint64_t before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = homes_.find(tenant_id); it != homes_.end()) return it->second;
    before = generation_;
  }
  // Read unlocked: a deletion ending meanwhile may not be in this answer,
  // which then serves only its own caller, as if it had come a moment
  // earlier.
  TenantHome home = load();
  if (home == TenantHome::kMissing) return home;
  std::lock_guard<std::mutex> lock(mu_);
  if (generation_ != before) return home;
  if (homes_.size() >= kMaxRemembered) homes_.clear();
  homes_.emplace(tenant_id, home);
  return home;
}

void TenantHomes::Forget(const std::vector<std::string>& tenant_ids) {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  for (const std::string& id : tenant_ids) homes_.erase(id);
}

}  // namespace vn::control
