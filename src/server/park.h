// What a long poll learns from parking (Server::parkReleased): how the wait
// ended, and the store to continue with.
//
//   Parked p = parkReleased(w, r, st, st->WakeChannel(), deadline);
//   if (!p.ok) return;                                   // answered, or the client is gone
//   if (p.outcome == ParkOutcome::kWoken) alerts = Read(*p.store);
//   WriteJSON(w, 200, alerts);
//
// Thread-safety: plain values.
#pragma once

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server {

enum class ParkOutcome {
  kWoken = 0,     // the wake signal fired: re-read, there may be news
  kTimedOut = 1,  // the poll's own deadline passed
  kDrained = 2,   // the server began draining
  kGone = 3,      // the client went away, or the park was refused
};

struct Parked {
  // The store to continue with: a fresh lease's store, which may be another
  // object than the one the poll parked with (the old one was closed while
  // it waited). Null when !ok, and for a request that has no store.
  store::Store* store = nullptr;
  // True when `store` is the very store the poll parked with.
  bool sameStore = false;
  ParkOutcome outcome = ParkOutcome::kGone;
  // False: the request is finished (a refusal was written, or the client is
  // gone and nothing should be); the handler returns at once.
  bool ok = false;
};

}  // namespace vn::server
