// GET /healthz: a public JSON summary of the daemon.
#include "base/json.h"
#include "base/log.h"
#include "control/control.h"
#include "httpx/reply.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

void Server::handleHealthz(http::ResponseWriter& w, http::Request&) {
  std::size_t tenants = 0;
  try {
    tenants = control_.Tenants().size();
  } catch (const base::Error& e) {
    base::Log("healthz: list tenants: {}", e.what());
    internals().writeError(w, 500, "storage failure");
    return;
  }
  // A map: the writer puts its keys in ascending order.
  base::JsonValue body = base::JsonValue::Map({
      {"ok", base::JsonValue::Bool(true)},
      {"version", base::JsonValue::String(version_)},
      {"role", base::JsonValue::String(role_)},
      {"tenants", base::JsonValue::Int(static_cast<std::int64_t>(tenants))},
      {"release", base::JsonValue::String(compat::ServerRelease(version_))},
      {"min_clients", compat::Wire(clientMins_)},
  });
  std::string portal = PortalOrigin();
  if (!portal.empty()) body.Add("portal_origin", base::JsonValue::String(portal));
  httpx::WriteJSON(w, 200, body);
}

}  // namespace vn::server
