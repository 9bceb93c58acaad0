// The projects a tenant-plane request touches, as its route's authorization
// rule resolves them: the role gate judges a project-limited member by
// them, and handlers pass the function to authz::writesAcross.
//
//   bool ok = authz::writesAcross(r, "incident_publishing", requestProjects);
//
// Thread-safety: reads the request and its leased store; safe from any
// request task.
#pragma once

#include <string>
#include <vector>

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::server {

// By the rule of the request's matched pattern: none for a pattern without
// a rule or of scope "team"; the {id} path value for scope "project"; for
// scope "object" the project(s) of the alert ({id}), log line (numeric {id})
// or incident (numeric {number}) in the leased store, none when it does not
// exist or the identifier does not parse. Throws the store's read error.
std::vector<std::string> requestProjects(const http::Request& r);

}  // namespace vn::server
