// The receiving side of the relay in the hosted role: a paired box posts
// each alert event it relays, and a heartbeat, to the tenant's relay URL
// "<hosted>/v1/relay/<key id>" (heartbeats to ".../heartbeat"), signed with
// the relay key's secret as every webhook is. A relayed event is taken once
// (the relay ledger), its audience of box accounts is mapped to the hosted
// accounts paired with them, and their devices get the push note. The
// ledger records the event only after its push went out, so a process that
// dies mid-push leaves the box's retry to be pushed: at worst a duplicate
// note, never a lost one.
//
//   std::vector<server::Registrar> routes{[&](http::Mux& mux) { push::HandleRelay(mux, control, pusher, clock); }};
//
// Answers: 204 taken (or taken before), 401 "invalid relay signature" for an
// unknown key or a signature that does not verify, 400 "relayed body is not
// an event", 502 "push failed" when no device was reached (nothing is
// recorded, so the box's retry is taken again), 500 "storage failure".
//
// Thread-safety: the handlers run on any number of request tasks at once.
#pragma once

#include "base/clock.h"

namespace vn::control {
class Control;
}  // namespace vn::control
namespace vn::http {
class Mux;
}  // namespace vn::http

namespace vn::push {

class Pusher;

// How far a relayed request's timestamp may be from the hosted clock.
inline constexpr std::int64_t kRelaySkew = 300;

// Registers "POST /v1/relay/{key}" and "POST /v1/relay/{key}/heartbeat".
// `control` and `pusher` must outlive the routes; `now` gives the time.
void HandleRelay(http::Mux& mux, control::Control& control, const Pusher& pusher, base::ClockFn now);

}  // namespace vn::push
