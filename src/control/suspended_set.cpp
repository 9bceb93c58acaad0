#include "control/suspended_set.h"

namespace vn::control {

namespace {

// Reads tried before a load gives up on keeping its result.
constexpr int kMaxLoadAttempts = 3;

}  // namespace

std::shared_ptr<const SuspendedSet::Snapshot> SuspendedSet::load(const Loader& load) {
  for (int attempt = 1;; ++attempt) {
    std::uint64_t before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = generation_;
    }
    // The database read runs unlocked; a change recorded meanwhile may be
    // missing from it, so the result is kept only if none was.
    std::vector<std::string> ids = load();
    auto fresh = std::make_shared<const Snapshot>(ids.begin(), ids.end());
    std::lock_guard<std::mutex> lock(mu_);
    if (generation_ == before) {
      snapshot_ = fresh;
      return fresh;
    }
    if (attempt == kMaxLoadAttempts) {
      // Changes keep landing during every read. This read answers its own
      // caller, as a read made a moment earlier would have, but nothing is
      // cached: the next caller reads the database again, and so sees every
      // change committed before it.
      snapshot_.reset();
      return fresh;
    }
  }
}

bool SuspendedSet::Contains(const std::string& account_id, const Loader& load) {
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snap = snapshot_;
  }
  if (!snap) snap = this->load(load);
  return snap->contains(account_id);
}

void SuspendedSet::Reload(const Loader& load) { this->load(load); }

void SuspendedSet::Set(const std::string& account_id, bool suspended) {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  if (!snapshot_) return;
  // Copy on write: readers holding the old snapshot keep a consistent view.
  auto next = std::make_shared<Snapshot>(*snapshot_);
  if (suspended) {
    next->insert(account_id);
  } else {
    next->erase(account_id);
  }
  snapshot_ = std::move(next);
}

}  // namespace vn::control
