/*
 * Writes JSON replies. WriteJSONValue encodes the body, adds a newline, sets the JSON content
 * headers, then writes the status and the body. The internal helpers build {"error": message} and
 * either return its encoded text or pass it to WriteJSONValue.
 */
#include "http/json_error.h"

#include "base/json.h"
#include "http/json_error_internal.h"
#include "http/response_writer.h"

namespace vn::http {

void WriteJSONValue(ResponseWriter& w, int status, const base::JsonValue& body) {
  std::string out = base::EncodeJSON(body);
  out.push_back('\n');
  // Set, not Add, so any Content-Type or X-Content-Type-Options the handler set before is
  // replaced.
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(out);
}

namespace internal {
namespace {

base::JsonValue ErrorObject(std::string_view message) {
  base::JsonValue body = base::JsonValue::Object();
  body.Add("error", base::JsonValue::String(message));
  return body;
}

}  // namespace

// The same encoding and trailing newline as WriteJSONValue, for callers that need the bytes rather
// than a writer.
std::string JSONErrorBody(std::string_view message) {
  std::string out = base::EncodeJSON(ErrorObject(message));
  out.push_back('\n');
  return out;
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  WriteJSONValue(w, status, ErrorObject(message));
}

}  // namespace internal
}  // namespace vn::http
