// Module-only helper: OpenSSL's error queue as an Error.
#pragma once

#include "base/error.h"

namespace vn::base::internal {

// The newest reason on this thread's OpenSSL error queue (or "unknown
// OpenSSL failure" when the queue is empty) as an Error; clears the queue so
// a later failure does not report a stale reason.
Error OpenSSLError();

}  // namespace vn::base::internal
