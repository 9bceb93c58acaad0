// The receiving side of the relay in the hosted role: a paired box posts
// each alert event it relays, and a heartbeat, to the tenant's relay URL
// "<hosted>/v1/relay/<key id>" (heartbeats to ".../heartbeat"), signed with
// the relay key's secret as every webhook is. A relayed event is taken once
// (the relay ledger), its audience of box accounts is mapped to the hosted
// accounts paired with them, and their devices get the push note.
//
// Each phone is paged once per event: the box retries an event until it is
// answered 2xx, and every try pushes only the devices that no earlier try
// settled. A device is settled when it was reached, or will never be (a
// dead token, a platform no transport serves, a note the service refused
// for good), or after kRelayDeviceTries tries; one that failed for a reason
// that may pass (429, a 5xx, no answer, a credential not at hand) keeps the
// event untaken and the answer 502, so the box tries again. The ledger
// records the event only once its pushes are done, so a process that dies
// mid-push leaves the box's retry to be pushed: at worst a duplicate note,
// never a lost one.
//
// The signature covers the body, not the path, so each route takes only its
// own kind of body: an event on the event route, exactly {"version": ...}
// on the heartbeat route.
//
//   std::vector<server::Registrar> routes{[&](http::Mux& mux) { push::HandleRelay(mux, control, pusher, clock); }};
//
// Answers: 204 taken (or taken before), 401 "invalid relay signature" for an
// unknown key or a signature that does not verify, 400 "relayed body is not
// an event" or "invalid heartbeat body" for a body of the other route (or
// none), 502 "push failed" while a device is still owed its push or nothing
// could be tried (the event is not taken, so the box's retry is), 500
// "storage failure".
//
// Thread-safety: the handlers run on any number of request tasks at once.
#pragma once

#include <cstdint>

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

// Tries a device gets for one relayed event before it is given up. With the
// box's back-off (30 s doubling to an hour) the last comes hours after the
// first, and one flaky phone alone never fails a box's relay ten times in a
// row.
inline constexpr std::int64_t kRelayDeviceTries = 10;

// Registers "POST /v1/relay/{key}" and "POST /v1/relay/{key}/heartbeat".
// `control` and `pusher` must outlive the routes; `now` gives the time.
void HandleRelay(http::Mux& mux, control::Control& control, const Pusher& pusher, base::ClockFn now);

}  // namespace vn::push
