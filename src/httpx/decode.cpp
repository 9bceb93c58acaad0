/*
 * Defines the body-decoding sentinel errors, the per-request body limit, and internal::Body, which
 * DecodeJSONOnly drives. The constructor truncates the body view to the limit, records whether the
 * body went past it, and sizes the reader's tree budget. After decoding, Malformed or Finish picks
 * the 400 reply and the error to return.
 */
#include "httpx/decode.h"

#include <algorithm>

#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/reply.h"

namespace vn::httpx {

const base::Error ErrBodyTooLarge = base::Error::Sentinel("http: request body too large");
const base::Error ErrTrailingData = base::Error::Sentinel("unexpected data after JSON body");
const base::Error ErrValidationFailed = base::Error::Sentinel("validation failed");

namespace {

const http::Key<std::int64_t> kBodyLimitKey("httpx.body_limit");

std::size_t LimitOf(const http::Request& r) {
  const std::int64_t* set = r.Value(kBodyLimitKey);
  // WithBodyLimit clamps negatives to 0, so this cast never wraps; an unset limit means 262144.
  return static_cast<std::size_t>(set != nullptr ? *set : kDefaultBodyLimit);
}

void WriteMalformed(http::ResponseWriter& w) { WriteError(w, 400, "malformed JSON body"); }

}  // namespace

void WithBodyLimit(http::Request& r, std::int64_t limit) { r.SetValue(kBodyLimitKey, std::max<std::int64_t>(limit, 0)); }

namespace internal {

// over_ is declared and set before reader_, which sees only the first limit bytes. A value running
// past the limit therefore looks like truncated JSON.
Body::Body(const http::Request& r)
    : over_(r.Body().size() > LimitOf(r)),
      reader_(std::string_view(r.Body()).substr(0, LimitOf(r))) {
  // A 1000-byte body under the limit gets a budget of 6×1000 + 16384 = 22384 bytes.
  reader_.SetTreeBudget(kTreeBudgetPerByte * std::min(r.Body().size(), LimitOf(r)) + kTreeBudgetBase);
}

base::Error Body::Malformed(http::ResponseWriter& w, const base::Error& e) {
  // The rest of an oversized body was never read: the connection cannot
  // carry another request.
  if (over_) w.Header().Set("Connection", "close");
  WriteMalformed(w);
  // Only a syntax error at the end of a truncated view becomes ErrBodyTooLarge; type and budget
  // errors are returned as they are.
  if (over_ && reader_.HitEnd() && e.Is(base::ErrJSONSyntax)) return ErrBodyTooLarge;
  return e;
}

std::optional<base::Error> Body::Finish(http::ResponseWriter& w) {
  bool only_space = reader_.Peek() == base::JsonReader::Next::kEnd;
  if (only_space && !over_) return std::nullopt;
  if (over_) w.Header().Set("Connection", "close");
  // White space fills the view, but the unread tail cannot be checked, so the body is refused as
  // too large.
  if (only_space) {
    // White space up to the limit, and more body past it.
    WriteMalformed(w);
    return ErrBodyTooLarge;
  }
  WriteError(w, 400, "unexpected data after JSON body");
  return ErrTrailingData;
}

}  // namespace internal
}  // namespace vn::httpx
