// The portal's anti-forgery rule. A browser sends the portal's cookies on
// its own, also with requests that other sites' pages make it send; an
// unsafe request therefore proves it comes from the portal's own pages by
// echoing a token that only those pages can read (from the anti-forgery
// cookie) and by carrying the portal's exact origin.
//
//   std::string token = xsrfToken(key, session_digest);   // the cookie's value
//   if (!csrfOK(r, key, session_digest, "https://portal.example")) ...  // 403 "csrf check failed"
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::server {

// The anti-forgery token of a session: lowercase hex (64 characters) of
// HMAC-SHA256 keyed with `key` over the session token's digest text. It is
// derived, never stored: a new server secret invalidates every token.
std::string xsrfToken(std::string_view key, std::string_view session_digest);

// GET, HEAD and OPTIONS pass (without computing a token). Any other method
// passes only when its X-XSRF-Token header equals xsrfToken(key,
// session_digest) (compared in constant time) and its Origin header equals
// `origin` byte for byte (a missing Origin fails).
bool csrfOK(const http::Request& r, std::string_view key, std::string_view session_digest, std::string_view origin);

}  // namespace vn::server
