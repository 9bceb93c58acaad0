// Internals of the account routes shared by their .cpp files and tests.
//
// Thread-safety: pure functions; the writer is the caller's.
#pragma once

#include <optional>
#include <string>

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::server::internal {

// The session token that authenticated the request: the bearer token. The
// portal's session cookie is not judged yet (the session wrapper lets only
// bearer sessions in), so the bearer token is the whole answer today.
std::string sessionToken(const http::Request& r);

// Whether a password holds a NUL byte, which bcrypt would silently cut at.
bool hasNUL(const std::string& password);

}  // namespace vn::server::internal
