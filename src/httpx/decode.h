// Reading JSON request bodies: bounded, strict about trailing data, and
// validated by the target's field table (valid/record.h).
//
//   CreateRuleBody body;
//   if (auto err = vn::httpx::DecodeJSON(w, r, body)) return;  // the 400 is written
//   // body is decoded and has passed its rules
//
// The body is read as if through a reader that yields its first `limit`
// bytes and fails "too large" past them:
//   1. one JSON value is decoded into the target, straight from the text
//      (valid/record.h: unknown members are stepped over without being
//      built, lists keep no more elements than their rules allow);
//   2. then one more token is looked for: only white space up to the end of
//      the body is success.
// Refusals, each a 400 written before the call returns:
//   "malformed JSON body"             step 1 failed: not JSON, a value of the
//                                     wrong type for its field, a value that
//                                     does not end within the limit, or a
//                                     kept JSON value too costly to hold
//   "unexpected data after JSON body" step 2 found anything but white space
//                                     within the limit, even when the body
//                                     goes on past it
//   "malformed JSON body"             step 2 reached the limit with more of
//                                     the body beyond it
//   "validation failed" + fields      DecodeJSON only: the rules failed
// A body longer than its limit also closes the connection: the front did not
// read the rest of it. The caller writes nothing more after an error.
//
// The limit is 262144 bytes unless WithBodyLimit set another for the
// request. Body members match field names exactly or else without regard to
// letter case; a repeated member's last value wins; a top-level null leaves
// the target as it was. Values kept as sent (base::JsonValue members) may
// spend at most kTreeBudgetPerByte times the length read, plus
// kTreeBudgetBase bytes, on their trees. With that, and with every list and
// map of the target bounded by its rules, a body costs a small multiple of
// its size at most, however it is shaped (decode_memory_test measures it).
//
// Thread-safety: one request, one thread; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "httpx/validation.h"
#include "valid/record.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::httpx {

// The default JSON body limit in bytes.
inline constexpr std::int64_t kDefaultBodyLimit = 262144;

// The memory that values kept as sent may take while a body decodes: this
// many bytes per byte of the body, plus kTreeBudgetBase.
inline constexpr std::size_t kTreeBudgetPerByte = 6;
inline constexpr std::size_t kTreeBudgetBase = 16384;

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

// One request's body as the decoder reads it: the text within the limit,
// and whether the body went on past it. Refers to the request's body, which
// must outlive it.
class Body {
 public:
  explicit Body(const http::Request& r);
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  base::JsonReader& Reader() { return reader_; }
  // Step 1 failed with `e`: writes "malformed JSON body" and returns the
  // error to hand back (ErrBodyTooLarge when the value ran into the limit).
  base::Error Malformed(http::ResponseWriter& w, const base::Error& e);
  // Step 2: nullopt when only white space follows the value; otherwise
  // writes the refusal and returns its error.
  std::optional<base::Error> Finish(http::ResponseWriter& w);

 private:
  bool over_;  // the body is longer than its limit
  base::JsonReader reader_;
};

}  // namespace internal

// Reads one JSON value from r's body into `target`. Returns nullopt on
// success; otherwise the reply is written and the error (ErrBodyTooLarge,
// base::ErrJSONSyntax, base::ErrJSONTooDeep, base::ErrJSONOverBudget,
// base::ErrJSONType or ErrTrailingData, possibly wrapped) is returned.
template <class T>
[[nodiscard]] std::optional<base::Error> DecodeJSONOnly(http::ResponseWriter& w, const http::Request& r,
                                                        T& target) {
  internal::Body body(r);
  try {
    valid::Decode(body.Reader(), target);
  } catch (const base::Error& e) {
    return body.Malformed(w, e);
  }
  return body.Finish(w);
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
  httpx::WriteInvalidStatus(w, 400, fields);
  return ErrValidationFailed;
}

}  // namespace vn::httpx
