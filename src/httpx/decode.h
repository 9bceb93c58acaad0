// Reading JSON request bodies: bounded, strict about trailing data, and
// validated by the target's field table (valid/record.h).
//
//   CreateRuleBody body;
//   if (auto err = vn::httpx::DecodeJSON(w, r, body)) return;  // the 400 is written
//   // body is decoded and has passed its rules
//
// Refusals, each a 400 written before the call returns:
//   "malformed JSON body"             not JSON, a value of the wrong type for
//                                     its field, or a body over the limit
//                                     (the connection then closes)
//   "unexpected data after JSON body" anything but white space after the
//                                     first value
//   "validation failed" + fields      DecodeJSON only: the rules failed
// The caller writes nothing more after an error.
//
// The limit is 262144 bytes unless WithBodyLimit set another for the
// request. Body members match field names exactly or else without regard to
// letter case; unknown members are ignored; a repeated member's last value
// wins; a top-level null leaves the target as it was.
//
// Thread-safety: one request, one thread; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "valid/json_value.h"
#include "valid/record.h"
#include "valid/reply.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::httpx {

// The default JSON body limit in bytes.
inline constexpr std::int64_t kDefaultBodyLimit = 262144;

// "http: request body too large": the body passed its limit.
extern const base::Error ErrBodyTooLarge;
// "unexpected data after JSON body".
extern const base::Error ErrTrailingData;
// "validation failed".
extern const base::Error ErrValidationFailed;

// Sets the JSON body limit for this request (negative counts as 0). The
// check create and update routes allow 1 MiB this way.
void WithBodyLimit(http::Request& r, std::int64_t limit);

namespace internal {

struct Body {
  valid::JsonValue doc;
  bool trailing = false;  // something other than white space follows the value
};

// Reads the first JSON value of r's body within its limit. On failure writes
// the 400 "malformed JSON body" and returns the error.
std::optional<base::Error> ReadBody(http::ResponseWriter& w, const http::Request& r, Body& out);
void WriteMalformed(http::ResponseWriter& w);
// Writes 400 "unexpected data after JSON body"; returns ErrTrailingData.
base::Error WriteTrailing(http::ResponseWriter& w);

}  // namespace internal

// Reads one JSON value from r's body into `target`. Returns nullopt on
// success; otherwise the reply is written and the error (ErrBodyTooLarge,
// valid::ErrJSONSyntax, valid::ErrJSONTooDeep, valid::ErrJSONType or
// ErrTrailingData, possibly wrapped) is returned.
template <class T>
[[nodiscard]] std::optional<base::Error> DecodeJSONOnly(http::ResponseWriter& w, const http::Request& r,
                                                        T& target) {
  internal::Body body;
  if (auto err = internal::ReadBody(w, r, body)) return err;
  try {
    valid::Decode(body.doc, target);
  } catch (const base::Error& e) {
    internal::WriteMalformed(w);
    return e;
  }
  if (body.trailing) return internal::WriteTrailing(w);
  return std::nullopt;
}

// DecodeJSONOnly, then the target's rules (valid::Struct); failures answer
// 400 "validation failed" with the field errors and return
// ErrValidationFailed.
template <class T>
  requires valid::Described<T>
[[nodiscard]] std::optional<base::Error> DecodeJSON(http::ResponseWriter& w, const http::Request& r, T& target) {
  if (auto err = DecodeJSONOnly(w, r, target)) return err;
  std::vector<valid::FieldError> fields = valid::Struct(target);
  if (fields.empty()) return std::nullopt;
  valid::WriteErrorStatus(w, 400, fields);
  return ErrValidationFailed;
}

}  // namespace vn::httpx
