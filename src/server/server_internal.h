// Internals of the server module shared by its .cpp files and tests.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "base/duration.h"
#include "base/error.h"

namespace vn::server::internal {

// The pauses between the attempts of an audit write: three attempts within
// a quarter of a second, short enough that the request waiting on it is
// barely held up, long enough to ride out a locked database file.
inline constexpr std::array<base::Duration, 2> kAuditBackoff = {std::chrono::milliseconds(50),
                                                                std::chrono::milliseconds(200)};

// Calls `write` until it returns, at most kAuditBackoff.size() + 1 times,
// calling `sleep` with each pause in between. Answers nullopt once a call
// returned, else the last call's failure. Never throws.
std::optional<base::Error> retryBriefly(const std::function<void()>& write,
                                       const std::function<void(base::Duration)>& sleep);

}  // namespace vn::server::internal
