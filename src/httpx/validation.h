// Checked query parameters and the "validation failed" reply.
//
//   auto [limit, bad] = vn::httpx::QueryInt(r, "limit", 50, 1, 500);
//   if (bad) { vn::httpx::WriteInvalid(w, {*bad}); return; }
//   // 400 {"error":"validation failed","fields":[{"field":"limit","rule":"lte","message":"limit must be \u003c=
//   500"}]}
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "valid/rules.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::httpx {

// The first value of query parameter `name` as an int. Absent or empty: the
// default, unchecked. Not a decimal integer: rule "numeric" with "<name>
// must be an integer". Otherwise checked with "gte=<min>,lte=<max>".
std::pair<int, std::optional<valid::FieldError>> QueryInt(const http::Request& r, std::string_view name, int def,
                                                          int min, int max);

// As QueryInt with a 64-bit number and only the lower bound ("gte=<min>").
std::pair<std::int64_t, std::optional<valid::FieldError>> QueryInt64(const http::Request& r, std::string_view name,
                                                                     std::int64_t def, std::int64_t min);

// The first value of `name` (empty when absent), checked with
// "omitempty,max=<max>" (characters).
std::pair<std::string, std::optional<valid::FieldError>> QueryString(const http::Request& r, std::string_view name,
                                                                     int max);

// `status` with {"error":"validation failed","fields":[...]}, each field
// error a record {"field","rule","message"}, written by
// http::WriteJSONValue.
void WriteInvalidStatus(http::ResponseWriter& w, int status, const std::vector<valid::FieldError>& fields);

// WriteInvalidStatus with 400: bodies, paths and queries that fail their rules.
void WriteInvalid(http::ResponseWriter& w, const std::vector<valid::FieldError>& fields);

}  // namespace vn::httpx
