// The route table's row: one served route as data. The table itself is
// Server::RouteTable (routes.cpp); Server::Mux registers every row.
//
//   {"GET /metrics", Wrapper::kOperator, &ServerInternal::handleMetrics},
//   {"PUT /v1/projects/{id}/checks/{name}", Wrapper::kAPIKey, &Server::handleUpdateCheck, kRaisedBodyLimit},
//
// The pattern text of a row, exactly as written, is what the router matches,
// the key of the route's authorization rule (authz::Lookup) and the source
// of its metrics label (obs::RouteGroup) and coverage record, so a route and
// its rule cannot drift apart. Adding a route is adding one row. Only routes
// whose handlers exist are rows: an unbuilt route answers 404 like any
// unknown path.
//
// Thread-safety: rows are immutable.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/server.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::server {

class Server;
class ServerInternal;  // server/server_internal.h

// How a route authenticates its caller before the handler runs (the letters
// are those of the route table's wrapper column).
enum class Wrapper {
  kPublic,    // P: none; the handler checks whatever it needs itself
  kOperator,  // O: operatorAuth, the operator token
  kIngest,    // I: ingestAuth, a source's ingest token
  kAPIKey,    // A: apiKeyAuth, an API key; the route's authorization rule applies
  kSession,   // S: sessionAuth, a session token
  kAgent,     // G: agentAuth, an agent token
};

// A route handler: an operation of the Server.
using RouteHandler = void (ServerInternal::*)(http::ResponseWriter&, http::Request&);

// Almost every route reads bodies up to http::kDefaultBodyLimit (256 KiB,
// the JSON decoder's default); the two check-saving routes take bodies up to 1 MiB.
inline constexpr std::size_t kRaisedBodyLimit = 1'048'576;

struct Route {
  std::string_view pattern;  // "METHOD /path" ("GET /healthz"); a GET also serves HEAD
  Wrapper wrapper;
  RouteHandler handler;
  std::size_t bodyLimit = http::kDefaultBodyLimit;  // bytes read before the handler runs
};

}  // namespace vn::server
