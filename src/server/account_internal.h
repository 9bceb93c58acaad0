// Internals of the account routes shared by their .cpp files and tests.
//
// Thread-safety: pure functions; the writer is the caller's.
#pragma once

#include <optional>
#include <string>

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::server::internal {

// The session token that authenticated the request: the browser session's
// token when the portal's cookie did, else the bearer token (empty when
// neither).
std::string sessionToken(const http::Request& r);

// Whether a password holds a NUL byte, which bcrypt would silently cut at.
bool hasNUL(const std::string& password);

// Answers 400 "validation failed" naming `field` ("<field> must not contain
// a NUL byte") when the password holds a NUL byte: it passed its length
// rule, but bcrypt would read only up to the NUL. True when it answered.
bool refuseNUL(http::ResponseWriter& w, const std::string& field, const std::string& password);

}  // namespace vn::server::internal
