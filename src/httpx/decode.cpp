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
}  // namespace

void WithBodyLimit(http::Request& r, std::int64_t limit) { r.SetValue(kBodyLimitKey, std::max<std::int64_t>(limit, 0)); }

namespace internal {

void WriteMalformed(http::ResponseWriter& w) { WriteError(w, 400, "malformed JSON body"); }

base::Error WriteTrailing(http::ResponseWriter& w) {
  WriteError(w, 400, "unexpected data after JSON body");
  return ErrTrailingData;
}

std::optional<base::Error> ReadBody(http::ResponseWriter& w, const http::Request& r, Body& out) {
  const std::int64_t* set = r.Value(kBodyLimitKey);
  std::int64_t limit = set != nullptr ? *set : kDefaultBodyLimit;
  const std::string& body = r.Body();
  if (static_cast<std::int64_t>(body.size()) > limit) {
    // The rest of an oversized body was never read: the connection cannot
    // carry another request.
    w.Header().Set("Connection", "close");
    WriteMalformed(w);
    return ErrBodyTooLarge;
  }
  std::size_t end;
  try {
    end = valid::ParseJSON(body, out.doc);
  } catch (const base::Error& e) {
    WriteMalformed(w);
    return e;
  }
  out.trailing = !valid::IsJSONSpace(std::string_view(body).substr(end));
  return std::nullopt;
}

}  // namespace internal
}  // namespace vn::httpx
