// ParkWakes: one signal per wake signal that also closes when the server
// drains, shared by every poll parked on that wake signal. A parked poll
// waits for its tenant's news or the drain, whichever comes first; watching
// both would put a callback of every parked poll on the server's one
// draining signal (ten thousand of them in a fleet) and a second one on the
// wake signal. Joined, the polls of one tenant's round share one signal with
// two callbacks, and each poll watches that alone.
//
//   ParkWakes wakes;
//   std::shared_ptr<base::Signal> either = wakes.Either(st->WakeChannel(), draining);
//   front.ResumeOn(w, {either}, deadline, then);  // closes on news or drain
//
// Thread-safety: thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace vn::base {
class Signal;
}  // namespace vn::base

namespace vn::server {

class ParkWakes {
 public:
  ParkWakes() = default;
  ParkWakes(const ParkWakes&) = delete;
  ParkWakes& operator=(const ParkWakes&) = delete;

  // A signal that closes once `wake` or `draining` closes (at once when
  // either already has): the same object for every caller that passes the
  // same `wake` while one is held. Holding it keeps its two callbacks
  // registered; they are removed when the last holder lets go. A null
  // `wake` gives `draining` itself. REQUIRES: `draining` is not null and is
  // the same signal on every call.
  std::shared_ptr<base::Signal> Either(const std::shared_ptr<base::Signal>& wake,
                                       const std::shared_ptr<base::Signal>& draining);

  // Joined signals held now (each at most once per distinct wake signal);
  // for tests.
  std::size_t HeldForTest() const;

 private:
  struct Joined;

  mutable std::mutex mu_;
  // Keyed by the wake signal, which a live entry keeps alive, so a key is
  // never the address of a newer signal while its entry lives. Entries whose
  // joined signal was let go are swept once the map has doubled since the
  // last sweep.
  std::unordered_map<const base::Signal*, std::weak_ptr<Joined>> joined_ VN_GUARDED_BY(mu_);
  std::size_t after_sweep_ VN_GUARDED_BY(mu_) = 0;
};

}  // namespace vn::server
