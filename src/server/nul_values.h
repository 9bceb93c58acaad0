// NUL bytes in values from outside. No stored name or value may hold one:
// PostgreSQL refuses the byte in text, SQLite would keep it and hand it on
// to whatever reads the value later, and bcrypt would cut a password at it.
// So a request that carries one in a path value, a query parameter, a
// project or source name or a password is refused as a bad value, alike on
// both engines, before anything is looked up.
//
//   if (internal::refuseNUL(w, "name", body.name)) return;  // 400 is written
//   router.Handle(pattern, internal::refuseNULValues(internal::patternWildcards(pattern), handler));
//
// Thread-safety: pure functions; the handler they make is as thread-safe as
// the one it wraps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace vn::http {
class ResponseWriter;
}  // namespace vn::http

namespace vn::server::internal {

// Answers 400 "validation failed" naming `field` (rule "excludes", "<field>
// must not contain a NUL byte") when `value` holds a NUL byte. True when it
// answered.
bool refuseNUL(http::ResponseWriter& w, std::string_view field, std::string_view value);

// The names of a route pattern's wildcards, in order: "GET /v1/a/{id}/{path...}"
// gives "id" and "path".
std::vector<std::string> patternWildcards(std::string_view pattern);

// `next` behind the check that no path value of the route (its `wildcards`)
// and no query parameter, by name or value, holds a NUL byte; the first one
// that does is answered as refuseNUL answers, named by the wildcard or the
// parameter ("query" for a parameter whose name holds it).
http::Handler refuseNULValues(std::vector<std::string> wildcards, http::Handler next);

}  // namespace vn::server::internal
