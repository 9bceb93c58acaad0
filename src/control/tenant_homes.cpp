#include "control/tenant_homes.h"

namespace vn::control {

TenantHome TenantHomes::Of(const std::string& tenant_id, const Loader& load) {
  std::uint64_t before;
  const auto now = now_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = homes_.find(tenant_id); it != homes_.end() && now - it->second.read_at < kFreshFor) {
      return it->second.home;
    }
    before = generation_;
  }
  // Read unlocked: a deletion ending meanwhile may not be in this answer,
  // which then serves only its own caller, as if it had come a moment
  // earlier.
  TenantHome home = load();
  std::lock_guard<std::mutex> lock(mu_);
  if (home == TenantHome::kMissing) {
    homes_.erase(tenant_id);
    return home;
  }
  if (generation_ != before) return home;
  if (homes_.size() >= kMaxRemembered) homes_.clear();
  homes_.insert_or_assign(tenant_id, Remembered{home, now});
  return home;
}

void TenantHomes::Forget(const std::vector<std::string>& tenant_ids) {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  for (const std::string& id : tenant_ids) homes_.erase(id);
}

}  // namespace vn::control
