// The pieces of the heartbeat routes worth testing on their own: what a
// ping's body becomes, the names of the hosted fleet's region sources, and
// the agent version a request reports.
//
//   vn::server::internal::heartbeatOutput("  disk full\n");  // "disk full"
//   vn::server::internal::fleetRegionName("eu-fra");         // true
//   vn::server::internal::agentVersionOf("vigilnest-addons/0.5.1");  // "0.5.1"
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vn::server::internal {

// The most body bytes a ping reads; the rest is ignored without error.
inline constexpr std::size_t kHeartbeatBodyRead = 65536;
// The most bytes of a ping's body kept as its `output` attribute.
inline constexpr std::size_t kHeartbeatOutputBytes = 4096;

// The `output` of a ping body: its first kHeartbeatBodyRead bytes, trimmed
// of white space at both ends, cut to kHeartbeatOutputBytes. The cut moves
// back over at most three UTF-8 continuation bytes so that it does not split
// a character, and falls at kHeartbeatOutputBytes when even that does not
// find a character's start. Empty when nothing is left.
std::string heartbeatOutput(std::string_view body);

// Whether `name` has the form of a region source of the hosted fleet: one of
// "eu", "us", "ap", "sa", "af", "me", a "-", and three lowercase letters.
bool fleetRegionName(std::string_view name);

// The agent version a User-Agent reports: the release of the agent client
// ("vigilnest-addons/X.Y.Z") as "X.Y.Z"; "" when it names no known client
// (an agent too old to say); nullopt, meaning nothing is recorded, for a
// development build or another client kind.
std::optional<std::string> agentVersionOf(std::string_view user_agent);

}  // namespace vn::server::internal
