// SuspendedSet: the in-memory copy of the suspended accounts, read on every
// authenticated request. A read copies the pointer to an immutable snapshot
// under a briefly held mutex and looks up outside it; a change made through
// the control handle replaces the snapshot at once, so the next request sees
// it without a restart.
//
//   SuspendedSet set;
//   bool refused = set.Contains(account_id, [&] { return control.SuspendedAccounts(); });
//   set.Set(account_id, false);  // after the reinstatement committed
//
// Thread-safety: every method is safe from any thread. The loader runs
// without any lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/thread_annotations.h"

namespace vn::control {

class SuspendedSet {
 public:
  // Reads the suspended account IDs from the database; throws its failure.
  using Loader = std::function<std::vector<std::string>()>;

  SuspendedSet() = default;
  SuspendedSet(const SuspendedSet&) = delete;
  SuspendedSet& operator=(const SuspendedSet&) = delete;

  // True when `account_id` is suspended. The first call (and the first after
  // a failed or abandoned load) fills the set with `load`; its error is
  // thrown and nothing is kept, so the next call tries again. A load during
  // which Set recorded a change is read again, at most three times in all;
  // when changes land during all three, the last read answers this call
  // and the set is left empty, so the next call loads afresh.
  bool Contains(const std::string& account_id, const Loader& load);

  // Replaces the set with a fresh `load`, for changes made outside this
  // process, retrying as Contains does; when all three reads are overtaken
  // by changes the set is left empty, so the next Contains loads afresh.
  // Throws the loader's error (the old set stays).
  void Reload(const Loader& load);

  // Records a committed suspension (true) or reinstatement (false). Before
  // the first load there is nothing to change: that load will read it.
  void Set(const std::string& account_id, bool suspended);

 private:
  using Snapshot = std::unordered_set<std::string>;

  std::shared_ptr<const Snapshot> load(const Loader& load);

  // Held only to copy or swap the snapshot pointer and bump the generation,
  // never across a database read or a look-up. A load reads the database
  // without it and keeps its result only if no change landed meanwhile (same
  // generation).
  std::mutex mu_;
  // Null until the first successful load; never modified once published.
  std::shared_ptr<const Snapshot> snapshot_ VN_GUARDED_BY(mu_);
  std::uint64_t generation_ VN_GUARDED_BY(mu_) = 0;
};

}  // namespace vn::control
