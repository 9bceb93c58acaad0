// Long polls: how a handler waits for news without holding its tenant's
// store, and what it learns when the wait ends.
//
// A handler parks with Server::park: it names the wake signal, the
// deadline and what to do once the wait ends, and returns. The request then
// waits as a small record, holding no thread and no store; when the signal
// fires, the deadline passes or the server drains, a worker judges the
// caller again as the blocking form does (API key and its role gate, bearer
// or browser session, suspension, membership), takes a fresh lease and runs
// the continuation, which re-reads as the handler would have:
//
//   void handlePoll(http::ResponseWriter& w, http::Request& r) {
//     store::Store* st = httpx::StoreFromContext(r);
//     auto wake = st->WakeChannel();                      // before the read
//     if (auto news = Read(*st); !news.empty()) return WriteJSON(w, 200, news);
//     park(w, r, st, wake, steady_clock::now() + 30s,
//          [this](http::ResponseWriter& w, http::Request& r, const Parked& p) {
//            // p.ok is true; p.store is the fresh store
//            std::vector<Alert> news;
//            if (p.outcome == ParkOutcome::kWoken) news = Read(*p.store);
//            WriteJSON(w, 200, news);
//          });
//   }                                                     // nothing after park
//
// Moving a handler from the blocking Server::parkReleased: the code after
// `if (!p.ok) return;` becomes the continuation, with every local it uses
// captured by value (the handler's frame is gone when it runs) and
// `p.store` instead of the old store; `st` is never touched in it. The
// blocking form stays for handlers not yet moved; it holds a worker thread
// for the whole wait.
//
// Thread-safety: plain values.
#pragma once

#include <functional>

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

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

// The rest of a parked long poll: runs once on a worker, with the front's
// writer and the request, after the wait and its re-checks (parked.ok is
// true). Captures by value only: the handler's frame is gone.
using ParkThen = std::function<void(http::ResponseWriter& w, http::Request& r, const Parked& parked)>;

}  // namespace vn::server
