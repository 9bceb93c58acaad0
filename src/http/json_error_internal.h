// The error replies the HTTP platform writes by itself (the router's 404 and
// 405, the front's slow-body 503): {"error":"..."} and a line feed, with the
// same headers as every JSON reply of the daemon.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace vn::http::internal {

// `{"error":"<message>"}\n` with the message escaped as a JSON string
// (<, > and & as \u003c and so on).
std::string JSONErrorBody(std::string_view message);

// Sets Content-Type "application/json" and X-Content-Type-Options "nosniff",
// writes `status` and the body above.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);

}  // namespace vn::http::internal
