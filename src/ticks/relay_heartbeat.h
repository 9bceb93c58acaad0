// Relay heartbeats: every paired tenant tells the hosted relay that its box
// is alive, once per run of the "relay heartbeat" loop.
//
//   ticks::SendRelayHeartbeats(ctx, control, manager, poster, "api-1.1.0", now);
//
// Thread-safety: runs on the calling thread (the loop's); the poster must be
// safe to call from it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vn::control {
class Control;
class Manager;
}  // namespace vn::control

namespace vn::ticks {

// The outcome of one POST: the status code received (0 when none) and the
// failure, if any (a status the relay refused included).
struct RelayPostResult {
  int status = 0;
  std::optional<base::Error> error;
};

// Posts `body` to `url`, signed with `secret` and `now`, within `ctx`.
using RelayPoster = std::function<RelayPostResult(const base::Context& ctx, const std::string& url,
                                                  const std::string& secret, const std::string& body,
                                                  base::TimePoint now)>;

// How long one heartbeat may take.
inline constexpr std::chrono::seconds kRelayHeartbeatLimit{10};

// For every local tenant (forEachTenant) whose store holds a relay
// configuration: posts {"version":"<version>"} to the relay URL without its
// trailing slashes followed by "/heartbeat", within kRelayHeartbeatLimit of
// `ctx`. A tenant without a relay is passed over silently; a failure to read
// the configuration is logged "relay heartbeat (tenant <id>): <error>", a
// failed post "relay heartbeat (tenant <id>): <status> <error>". Nothing is
// retried before the next run. Never throws base::Error.
void SendRelayHeartbeats(const base::Context& ctx, control::Control& control, control::Manager& manager,
                         const RelayPoster& poster, const std::string& version, base::TimePoint now);

// The heartbeat address of a relay URL.
std::string RelayHeartbeatURL(const std::string& relay_url);

}  // namespace vn::ticks
