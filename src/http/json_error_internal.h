// The error replies the HTTP platform writes by itself (the router's 404 and
// 405, the front's slow-body 503): {"error":"..."} and a line feed, encoded
// and headed like every JSON reply of the daemon (http/json_error.h).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace vn::http::internal {

// `{"error":"<message>"}\n` with the message in the reply form of a JSON
// string (<, > and & as \u003c, invalid UTF-8 as \ufffd, and so on).
std::string JSONErrorBody(std::string_view message);

// WriteJSONValue of the object above.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);

}  // namespace vn::http::internal
