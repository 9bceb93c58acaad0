// The bearer token and checked path parameters of a request.
//
//   std::optional<std::string> token = vn::httpx::BearerToken(r);
//   auto id = vn::httpx::PathParam(w, r, "tid", "required,hexadecimal,max=64");
//   if (!id) return;  // 400 "validation failed" is written
//
// Thread-safety: pure functions of the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::httpx {

// The rules the routes use for their wildcards.
inline constexpr std::string_view kIDRule = "required,max=200";                  // {id}
inline constexpr std::string_view kHexIDRule = "required,hexadecimal,max=64";     // {tid} {aid} {kid}
inline constexpr std::string_view kRoleIDRule = "required,max=64";               // {rid}
inline constexpr std::string_view kTokenRule = "required,max=256";               // {token}

// The text after "Bearer " (exactly that: capital B, one space) in the first
// Authorization header, unchanged and not empty; nullopt otherwise.
std::optional<std::string> BearerToken(const http::Request& r);

// `text` read as a base-10 signed 64-bit integer: an optional "+" or "-"
// then digits, nothing else ("+3" is 3); nullopt otherwise, or out of range.
// The rule of numbered path values ({id} of a log line, {number} of an
// incident, {fid} of a finding) and of a few integer query values.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// The value of the matched pattern's wildcard `name`, checked with
// valid::Var under that name and `rule`. On failure writes 400 "validation
// failed" with the one field error and returns nullopt.
std::optional<std::string> PathParam(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                     std::string_view rule);

}  // namespace vn::httpx
