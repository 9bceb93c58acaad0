// The manager's record of one open store, shared by the manager's files and
// its tests. Only src/control includes this.
//
// Thread-safety: `store` is set before the entry is published and never
// changes; every other field is guarded by the owning Manager's mu_.
#pragma once

#include <memory>

#include "base/clock.h"
#include "store/store.h"

namespace vn::control {

struct ManagedStore {
  explicit ManagedStore(std::unique_ptr<store::Store> s) : store(std::move(s)) {}

  const std::unique_ptr<store::Store> store;
  // Leases and sweeps holding the store now.
  int ref_count = 0;
  // Long polls parked on the store now.
  int parked = 0;
  // The last acquire or release by a request; the zero time while only
  // sweeps have used the store.
  base::TimePoint last_used{};
  // When the last lease or sweep let go of the store.
  base::TimePoint let_go{};
  // Whether the store may hold caches built since it was last trimmed: set
  // by every lease and sweep, cleared by a trim.
  bool warm = true;
};

}  // namespace vn::control
