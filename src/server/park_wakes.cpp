#include "server/park_wakes.h"

#include <cstdint>
#include <iterator>

#include "base/signal.h"

namespace vn::server {

struct ParkWakes::Joined {
  Joined(std::shared_ptr<base::Signal> w, std::shared_ptr<base::Signal> d) : wake(std::move(w)), draining(std::move(d)) {}
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  ~Joined() {
    // The server's draining signal outlives every round: without this it
    // would gather a dead callback per round of every tenant.
    draining->RemoveCallback(drain_id);
    wake->RemoveCallback(wake_id);
  }

  const std::shared_ptr<base::Signal> wake;
  const std::shared_ptr<base::Signal> draining;
  // Separately owned: a callback may run on another thread just as the
  // last holder lets go of this object.
  const std::shared_ptr<base::Signal> either = base::Signal::Make();
  std::uint64_t wake_id = 0;
  std::uint64_t drain_id = 0;
};

std::shared_ptr<base::Signal> ParkWakes::Either(const std::shared_ptr<base::Signal>& wake,
                                                const std::shared_ptr<base::Signal>& draining) {
  if (wake == nullptr) return draining;
  std::shared_ptr<Joined> joined;
  {
    std::lock_guard lock(mu_);
    std::weak_ptr<Joined>& slot = joined_[wake.get()];
    joined = slot.lock();
    if (joined == nullptr) {
      joined = std::make_shared<Joined>(wake, draining);
      // Registered under the lock, so a second poll on the same round
      // never sees a joined signal whose callbacks are not yet in place.
      // Either signal may already be closed: its callback then runs here,
      // and takes no lock of ours.
      joined->wake_id = wake->OnClose([either = joined->either] { either->Close(); });
      joined->drain_id = draining->OnClose([either = joined->either] { either->Close(); });
      slot = joined;
    }
    if (joined_.size() >= 64 && joined_.size() >= 2 * after_sweep_) {
      std::erase_if(joined_, [](const auto& entry) { return entry.second.expired(); });
      after_sweep_ = joined_.size();
    }
  }
  // Owned with the joined object, so holding the signal keeps the callbacks.
  return std::shared_ptr<base::Signal>(joined, joined->either.get());
}

std::size_t ParkWakes::HeldForTest() const {
  std::lock_guard lock(mu_);
  std::size_t held = 0;
  for (const auto& [key, joined] : joined_) held += joined.expired() ? 0 : 1;
  return held;
}

}  // namespace vn::server
