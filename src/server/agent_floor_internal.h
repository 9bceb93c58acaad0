// The agent release floor: which check kinds need a newer agent than a
// source runs, as warnings for the checks routes and as a throttled log
// line when the feed hands such a check to an agent that is too old.
//
//   std::string w = agentTooOld("synthetic", "edge", "0.3.2");
//   // "source \"edge\" runs addons agent 0.3.2; the synthetic addon needs ..."
//
// Thread-safety: pure functions; agentFloorDue works on a map its caller
// guards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace vn::config {
struct Check;
}  // namespace vn::config

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server::internal {

// The warning for a `kind` check run by an agent of `release` on `source`,
// or "" when the kind has no floor, the release meets it, or the release
// does not read as M.m or M.m.p. An empty release is an agent too old to
// report one.
std::string agentTooOld(std::string_view kind, std::string_view source, std::string_view release);

// The warnings of `check` for its sources whose recorded release is below
// the kind's floor, in the check's source order. A failed read is logged
// and answers none.
std::vector<std::string> agentFloorWarnings(store::Store& st, std::string_view project, const config::Check& check);

// How many keys the floor log holds before it sheds its old entries.
inline constexpr std::size_t kAgentFloorLogPrune = 4096;

// Whether the line of `key` is due at `now` (none within the last 24 hours)
// and, if so, notes it as logged. Past kAgentFloorLogPrune keys the entries
// 24 hours old or older go first.
// REQUIRES: the mutex guarding `log` held.
bool agentFloorDue(std::map<std::string, base::TimePoint>& log, const std::string& key, base::TimePoint now);

}  // namespace vn::server::internal
