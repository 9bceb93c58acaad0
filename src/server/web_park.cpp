/*
 * Counts, per session digest and under one mutex, the long polls a session has parked, refusing an
 * enter beyond kMaxWebParks.
 */
#include "server/web_park.h"

namespace vn::server {

bool ParkCounter::enter(const std::string& digest) {
  std::lock_guard lock(mu_);
  // A digest seen for the first time gets a zero entry here, which the increment below makes 1.
  int& n = open_[digest];
  if (n >= kMaxWebParks) return false;
  ++n;
  return true;
}

void ParkCounter::leave(const std::string& digest) {
  std::lock_guard lock(mu_);
  auto it = open_.find(digest);
  if (it == open_.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    open_.erase(it);
  }
}

int ParkCounter::open(const std::string& digest) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(digest);
  return it == open_.end() ? 0 : it->second;
}

}  // namespace vn::server
