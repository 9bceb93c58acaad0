// The answers of the endpoint routes when they meet the reserved relay row:
// it is changed only through the relay configuration, its name belongs to
// nobody else, and a test send through it reaches the hosted service, so
// only a caller who may change team settings may make one, a few a minute
// per tenant.
#include "base/error.h"
#include "control/permissions.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/relay_guard_replies.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/endpoints.h"

namespace vn::server {

bool writeRelayManaged(http::ResponseWriter& w, const base::Error& err) {
  if (!err.Is(store::ErrRelayManaged)) return false;
  httpx::WriteError(w, 409, "managed by /v1/relay");
  return true;
}

bool writeRelayNameReserved(http::ResponseWriter& w, const base::Error& err) {
  if (!err.Is(store::ErrRelayNameReserved)) return false;
  httpx::WriteProblems(w, {"name is reserved for the relay"});
  return true;
}

bool ServerInternal::admitRelayTest(http::ResponseWriter& w, const http::Request& r) {
  if (!httpx::PermsFromContext(r).Has(control::Permission("team_settings:write"))) {
    httpx::WriteError(w, 403, "owner or admin role required");
    return false;
  }
  ratelimit::Wait admitted = limits_.relayTestLimit.RetryAfter(httpx::TenantIDFromContext(r));
  if (!admitted.allowed) {
    httpx::WriteThrottled(w, admitted.wait);
    return false;
  }
  return true;
}

}  // namespace vn::server
