/*
 * Writes JSON replies: WriteError, WriteProblems and WriteThrottled build a JsonValue and pass it
 * to WriteJSON, which hands it to http::WriteJSONValue. WriteUnencodable sets only headers and the
 * status, for values that cannot be encoded.
 */
#include "httpx/reply.h"

#include "http/json_error.h"
#include "http/response_writer.h"

namespace vn::httpx {

using base::JsonValue;

namespace internal {
void WriteUnencodable(http::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
}
}  // namespace internal

void WriteJSON(http::ResponseWriter& w, int status, const JsonValue& body) { http::WriteJSONValue(w, status, body); }

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  JsonValue body = JsonValue::Object();
  body.Add("error", JsonValue::String(message));
  WriteJSON(w, status, body);
}

// The status is always 422, and problems keep their order in "errors".
void WriteProblems(http::ResponseWriter& w, const std::vector<std::string>& problems) {
  JsonValue list = JsonValue::Array();
  list.Reserve(problems.size());
  for (const std::string& p : problems) list.Push(JsonValue::String(p));
  JsonValue body = JsonValue::Object();
  body.Add("error", JsonValue::String("request could not be processed"));
  body.Add("errors", std::move(list));
  WriteJSON(w, 422, body);
}

void WriteThrottled(http::ResponseWriter& w, base::Duration retry_after) {
  if (retry_after > base::Duration::zero()) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(retry_after).count();
    // Rounds up to whole seconds: 1.2 s is 1,200,000,000 ns, giving 1 plus 1 for the remainder, so
    // 2.
    std::int64_t secs = ns / kSecond + (ns % kSecond != 0 ? 1 : 0);
    w.Header().Set("Retry-After", std::to_string(secs));
  }
  WriteError(w, 429, "rate limit exceeded");
}

}  // namespace vn::httpx
