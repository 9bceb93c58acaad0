/*
 * Derives the anti-forgery token as hex HMAC-SHA256 of the session digest, and checks unsafe
 * requests for that token and an exact Origin. csrfOK calls xsrfToken for its expected value, so
 * the key and digest used to issue the token must be the ones passed here.
 */
#include "server/csrf.h"

#include <optional>

#include "base/crypto.h"
#include "base/hex.h"
#include "http/request.h"

namespace vn::server {

std::string xsrfToken(std::string_view key, std::string_view session_digest) {
  return base::HexEncode(base::HmacSha256(key, session_digest));
}

bool csrfOK(const http::Request& r, std::string_view key, std::string_view session_digest, std::string_view origin) {
  const std::string& m = r.Method();
  // Method names are compared case-sensitively, so "post" is not treated as safe and gets checked.
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return true;
  const std::string expected_token = xsrfToken(key, session_digest);
  std::optional<std::string_view> token = r.Header().Get("X-XSRF-Token");
  // Both checks run, so the time taken does not tell which one failed.
  bool token_ok = token.has_value() && base::ConstantTimeEqual(*token, expected_token);
  std::optional<std::string_view> got_origin = r.Header().Get("Origin");
  bool origin_ok = got_origin.has_value() && *got_origin == origin;
  return token_ok && origin_ok;
}

}  // namespace vn::server
