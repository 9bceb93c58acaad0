// The browser session of a request that the portal's session cookie
// authenticated, as the cookie wrappers leave it on the request for the
// handlers after them.
//
//   if (const WebAuth* web = webAuthFromContext(r)) {
//     control_.DeleteSessionHash(web->session.TokenHash);
//   }
//
// Thread-safety: as the Request: one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "control/identity.h"

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::server {

struct WebAuth {
  control::WebSession session;  // as read when the request was authenticated
  std::string token;            // the presented cookie value
};

// The request's browser session; null when no session cookie authenticated
// it (a bearer token, an API key, or no credential).
const WebAuth* webAuthFromContext(const http::Request& r);
// Puts the browser session on the request (the cookie wrappers').
void setWebAuth(http::Request& r, WebAuth auth);

// The lowercase hex SHA-256 of a session token: the digest the session
// table stores.
std::string hashSessionToken(std::string_view token);

}  // namespace vn::server
