// The JSON replies: the one writer every reply goes through and the error
// shapes built on it.
//
//   vn::httpx::WriteJSON(w, 200, vn::base::JsonValue::Object({{"ok", vn::base::JsonValue::Bool(true)}}));
//   vn::httpx::WriteJSON(w, 201, created_alert);        // a described record (valid/record.h)
//   vn::httpx::WriteError(w, 404, "unknown alert");     // {"error":"unknown alert"}
//   vn::httpx::WriteThrottled(w, wait);                 // 429 with Retry-After
//
// Every reply is compact JSON with a trailing newline, written by
// http::WriteJSONValue: the fields of records in declaration order, the keys
// of maps in ascending order; "<", ">", "&", U+2028 and U+2029 escaped;
// invalid UTF-8 written as \ufffd; byte strings as standard base64;
// Content-Type "application/json" and X-Content-Type-Options "nosniff",
// replacing any earlier values. A body that cannot be encoded (NaN, an
// infinity) leaves the reply with its status and no body.
//
// Thread-safety: pure functions of their arguments; the writer is the
// caller's, one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "valid/record.h"

namespace vn::http {
class ResponseWriter;
}  // namespace vn::http

namespace vn::httpx {

// Writes `body` with `status`.
void WriteJSON(http::ResponseWriter& w, int status, const base::JsonValue& body);

namespace internal {
// Headers and status only: the encoding failed.
void WriteUnencodable(http::ResponseWriter& w, int status);
}  // namespace internal

// A described record, or a list, map or optional of them (valid/record.h).
template <class T>
  requires(!std::is_same_v<T, base::JsonValue>)
void WriteJSON(http::ResponseWriter& w, int status, const T& body) {
  base::JsonValue v;
  try {
    v = valid::ToJSON(body);
  } catch (const base::Error&) {
    internal::WriteUnencodable(w, status);
    return;
  }
  WriteJSON(w, status, v);
}

// `status` with {"error": message}: the shape of every plain error reply.
void WriteError(http::ResponseWriter& w, int status, std::string_view message);

// 422 {"error":"request could not be processed","errors":[...]}: a well
// formed request naming things that do not fit; `problems` are sentences,
// kept in order.
void WriteProblems(http::ResponseWriter& w, const std::vector<std::string>& problems);

// 429 {"error":"rate limit exceeded"}, with Retry-After set to `retry_after`
// rounded up to whole seconds when that is above zero (0.2 s gives 1, 1.2 s
// gives 2, 0 or less gives no header).
void WriteThrottled(http::ResponseWriter& w, base::Duration retry_after);

}  // namespace vn::httpx
