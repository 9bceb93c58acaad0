/*
 * Reads integer and string query parameters into a value paired with an optional FieldError, and
 * writes JSON responses, including the validation-failure body. Both integer readers share
 * QueryNumber, which parses the text and passes the number and a rule string built from the
 * caller's bounds to Var. WriteErrorStatus builds the error object and sends it through
 * WriteJSONValue.
 */
#include "valid/reply.h"

#include <charconv>

#include "http/request.h"
#include "http/response_writer.h"
#include "valid/json_value.h"
#include "valid/record.h"

namespace vn::valid {
namespace {

template <class N>
std::pair<N, std::optional<FieldError>> QueryNumber(const http::Request& r, std::string_view name, N def,
                                                    const std::string& rules) {
  std::optional<std::string> raw = r.Query(name);
  // A missing or empty parameter yields the default with no error, so bounds apply only to given
  // values.
  if (!raw || raw->empty()) return {def, std::nullopt};
  // A decimal integer with an optional sign, as the API documents it.
  std::string_view s = *raw;
  // from_chars accepts a leading '-' but not '+', so one '+' is stripped here; the check below
  // still rejects "+" alone (s empty) and "++5".
  if (s.front() == '+') s.remove_prefix(1);
  N n{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  // Overflow sets res.ec, and trailing text such as "5x" leaves res.ptr short of the end; both
  // return the default with a "numeric" error. "+25" parses to 25.
  if (s.empty() || s.front() == '+' || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return {def, FieldError{std::string(name), "numeric", std::string(name) + " must be an integer"}};
  }
  return {n, Var(name, n, rules)};
}

}  // namespace

std::pair<int, std::optional<FieldError>> QueryInt(const http::Request& r, std::string_view name, int def, int min,
                                                   int max) {
  // With min 1 and max 100 the rule string is "gte=1,lte=100".
  return QueryNumber<int>(r, name, def, fmt::format("gte={},lte={}", min, max));
}

std::pair<std::int64_t, std::optional<FieldError>> QueryInt64(const http::Request& r, std::string_view name,
                                                              std::int64_t def, std::int64_t min) {
  return QueryNumber<std::int64_t>(r, name, def, fmt::format("gte={}", min));
}

std::pair<std::string, std::optional<FieldError>> QueryString(const http::Request& r, std::string_view name,
                                                              int max) {
  // A missing parameter reads as the empty string, and the value is returned even alongside an
  // error.
  std::string value = r.Query(name).value_or("");
  auto bad = Var(name, value, fmt::format("omitempty,max={}", max));
  return {std::move(value), std::move(bad)};
}

void WriteJSONValue(http::ResponseWriter& w, int status, const JsonValue& body) {
  std::string out = EncodeJSON(body);
  out.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(out);
}

void WriteErrorStatus(http::ResponseWriter& w, int status, const std::vector<FieldError>& fields) {
  std::vector<JsonValue> list;
  list.reserve(fields.size());
  for (const FieldError& f : fields) {
    // Failures keep their input order; an empty list still sends an empty "fields" array.
    list.push_back(JsonValue::Object({{"field", JsonValue::String(f.field)},
                                      {"rule", JsonValue::String(f.rule)},
                                      {"message", JsonValue::String(f.message)}}));
  }
  WriteJSONValue(w, status,
                 JsonValue::Object({{"error", JsonValue::String("validation failed")},
                                    {"fields", JsonValue::Array(std::move(list))}}));
}

void WriteError(http::ResponseWriter& w, const std::vector<FieldError>& fields) { WriteErrorStatus(w, 400, fields); }

}  // namespace vn::valid
