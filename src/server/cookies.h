// Cookies of the web portal: writing Set-Cookie lines so that a response
// sets each cookie at most once, and reading a cookie from a request.
//
//   replaceCookie(w.Header(), Cookie{"vn_session", token, {.http_only = true, .max_age = 604800}});
//   std::optional<std::string> v = requestCookie(r, "vn_session");
//
// Thread-safety: pure functions; the header map is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::http {
class HeaderMap;
class Request;
}  // namespace vn::http

namespace vn::server {

// The attributes the portal gives its cookies; every one also carries
// Path=/ and SameSite=Strict.
struct CookieAttrs {
  bool http_only = false;  // hidden from the page's scripts
  bool secure = true;      // sent over https only
  // Seconds the browser keeps the cookie; none: it ends with the browser;
  // 0: the browser drops it at once.
  std::optional<std::int64_t> max_age;
};

struct Cookie {
  std::string name;
  std::string value;  // sent as is: the portal's values are hex and "_" only
  CookieAttrs attrs;
};

// The Set-Cookie value: "name=value; Path=/; Max-Age=N; HttpOnly; Secure;
// SameSite=Strict", leaving out what the attributes do not ask for.
std::string formatCookie(const Cookie& cookie);

// Removes every pending Set-Cookie line that sets `cookie`'s name, keeps the
// others in their order, then adds `cookie`'s line: the last setting wins.
void replaceCookie(http::HeaderMap& header, const Cookie& cookie);

// Removes every pending Set-Cookie line.
void dropSetCookies(http::HeaderMap& header);

// The value of the first cookie named `name` in the request's Cookie
// headers (surrounding double quotes removed); nullopt when there is none.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name);

}  // namespace vn::server
