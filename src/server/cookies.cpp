/*
 * Builds Set-Cookie values from a Cookie, keeps a response's pending Set-Cookie lines to one per
 * cookie name, and finds one cookie's value in a request's Cookie headers. replaceCookie writes
 * its new line with formatCookie and uses setsName to tell which pending lines set the same
 * cookie. The functions keep no state of their own; each works only on the header map or request
 * passed in.
 */
#include "server/cookies.h"

#include <vector>

#include "http/header_map.h"
#include "http/request.h"

namespace vn::server {
namespace {

constexpr std::string_view kSetCookie = "Set-Cookie";

// True only when the line is the exact name followed by "=", so "vn_session_extra=keep" does not
// match "vn_session", because the next character is '_'.
bool setsName(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=';
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string formatCookie(const Cookie& cookie) {
  // The attribute order is fixed, and the tests compare the whole string byte for byte.
  std::string out = cookie.name + "=" + cookie.value + "; Path=/";
  // Presence is tested, not the value, so max_age 0 is still written as "Max-Age=0".
  if (cookie.attrs.max_age) out += "; Max-Age=" + std::to_string(*cookie.attrs.max_age);
  if (cookie.attrs.http_only) out += "; HttpOnly";
  if (cookie.attrs.secure) out += "; Secure";
  out += "; SameSite=Strict";
  return out;
}

void replaceCookie(http::HeaderMap& header, const Cookie& cookie) {
  // kept holds std::string copies, so the surviving lines outlive the Del below.
  std::vector<std::string> kept;
  for (std::string_view line : header.Values(kSetCookie)) {
    if (!setsName(line, cookie.name)) kept.emplace_back(line);
  }
  header.Del(kSetCookie);
  for (const std::string& line : kept) header.Add(kSetCookie, line);
  // Appended after every kept line, so the new setting comes last.
  header.Add(kSetCookie, formatCookie(cookie));
}

void dropSetCookies(http::HeaderMap& header) { header.Del(kSetCookie); }

std::optional<std::string> requestCookie(const http::Request& r, std::string_view name) {
  for (std::string_view line : r.Header().Values("Cookie")) {
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view pair = trimSpaces(line.substr(0, semi));
      // With no ';' left, substr(0, npos) above took the rest and line becomes empty, which ends
      // the loop. For example, "a=1;vn_session=abc" gives "a=1", then "vn_session=abc".
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = pair.find('=');
      // Skips pairs without '=' (a bare "vn_session") and pairs with another name. After trimming,
      // the comparison is exact and case-sensitive, so "vn_session = abc" matches but
      // "VN_SESSION=abc" does not.
      if (eq == std::string_view::npos || trimSpaces(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimSpaces(pair.substr(eq + 1));
      // Strips only a matching pair of quotes: "\"abc\"" gives abc, and a lone quote stays.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // Returns at the first match across all headers, so later duplicates are ignored.
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace vn::server
