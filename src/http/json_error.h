// The one writer of JSON replies: every JSON reply of the daemon, handlers'
// replies and the platform's own error replies alike, is written here.
//
//   vn::http::WriteJSONValue(w, 404, vn::base::JsonValue::Object({{"error", vn::base::JsonValue::String("gone")}}));
//   // 404, Content-Type: application/json, body {"error":"gone"} and a newline
//
// Thread-safety: a pure function of its arguments; the writer is the
// caller's, one thread at a time.
#pragma once

namespace vn::base {
class JsonValue;
}  // namespace vn::base

namespace vn::http {

class ResponseWriter;

// Sets Content-Type "application/json" and X-Content-Type-Options "nosniff"
// (replacing earlier values), writes `status`, then `body` in the reply form
// (base/json.h) followed by a newline.
void WriteJSONValue(ResponseWriter& w, int status, const base::JsonValue& body);

}  // namespace vn::http
