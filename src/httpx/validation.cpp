/*
 * Reads query parameters as bounded integers or length-limited strings and writes the "validation
 * failed" reply. QueryInt and QueryInt64 share QueryNumber, which parses the decimal text, rejects
 * values outside the target type as "numeric", then passes the number to valid::Var with a rules
 * string. Each reader returns a value together with an optional FieldError. Callers collect those
 * errors and hand them to WriteInvalid or WriteInvalidStatus.
 */
#include "httpx/validation.h"

#include <limits>

#include "base/json.h"
#include "http/json_error.h"
#include "http/request.h"
#include "httpx/params.h"
#include "valid/record.h"

namespace vn::httpx {
namespace {

// An absent or empty parameter yields the default with no rule check. A parsed value that breaks a
// rule is still returned, next to the error from valid::Var.
template <class N>
std::pair<N, std::optional<valid::FieldError>> QueryNumber(const http::Request& r, std::string_view name, N def,
                                                           const std::string& rules) {
  std::optional<std::string> raw = r.Query(name);
  if (!raw || raw->empty()) return {def, std::nullopt};
  std::optional<std::int64_t> n = ParseDecimal(*raw);
  // The range test runs on the int64 before the cast, so for int an out-of-range value like
  // 99999999999 reports "numeric" instead of being truncated.
  if (!n || *n < std::numeric_limits<N>::min() || *n > std::numeric_limits<N>::max()) {
    return {def, valid::FieldError{std::string(name), "numeric", std::string(name) + " must be an integer"}};
  }
  return {static_cast<N>(*n), valid::Var(name, static_cast<N>(*n), rules)};
}

}  // namespace

std::pair<int, std::optional<valid::FieldError>> QueryInt(const http::Request& r, std::string_view name, int def,
                                                          int min, int max) {
  // For min 1 and max 500 the rules read "gte=1,lte=500".
  return QueryNumber<int>(r, name, def, fmt::format("gte={},lte={}", min, max));
}

std::pair<std::int64_t, std::optional<valid::FieldError>> QueryInt64(const http::Request& r, std::string_view name,
                                                                     std::int64_t def, std::int64_t min) {
  return QueryNumber<std::int64_t>(r, name, def, fmt::format("gte={}", min));
}

std::pair<std::string, std::optional<valid::FieldError>> QueryString(const http::Request& r, std::string_view name,
                                                                     int max) {
  // An absent parameter becomes "", which the "omitempty" rule lets through whatever max is.
  std::string value = r.Query(name).value_or("");
  auto bad = valid::Var(name, value, fmt::format("omitempty,max={}", max));
  return {std::move(value), std::move(bad)};
}

void WriteInvalidStatus(http::ResponseWriter& w, int status, const std::vector<valid::FieldError>& fields) {
  using base::JsonValue;
  JsonValue list = JsonValue::Array();
  // The array and each three-key object are sized up front, one entry per field error.
  list.Reserve(fields.size());
  for (const valid::FieldError& f : fields) {
    JsonValue one = JsonValue::Object();
    one.Reserve(3);
    one.Add("field", JsonValue::String(f.field));
    one.Add("rule", JsonValue::String(f.rule));
    one.Add("message", JsonValue::String(f.message));
    list.Push(std::move(one));
  }
  JsonValue body = JsonValue::Object();
  body.Add("error", JsonValue::String("validation failed"));
  body.Add("fields", std::move(list));
  // The error key is added before fields, so the body reads {"error":...,"fields":[...]}; an empty
  // list still writes "fields":[].
  http::WriteJSONValue(w, status, body);
}

void WriteInvalid(http::ResponseWriter& w, const std::vector<valid::FieldError>& fields) {
  // 400 is the status for bodies, paths and queries that fail their rules; other statuses go
  // through WriteInvalidStatus.
  WriteInvalidStatus(w, 400, fields);
}

}  // namespace vn::httpx
