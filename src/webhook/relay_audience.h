// The relay body: what the reserved relay row sends to the hosted service.
// It is the stored event payload with one member added, "relay_audience",
// the accounts of the tenant that may see the event there, so the hosted
// side pushes it to nobody else.
//
//   std::string body = webhook::relayBody(audience, tenant_id, due.Payload);
//   // {"alert_id":"...","at":...,...,"relay_audience":["acc1"],"rule":"...",...}
//
// Thread-safety: relayBody is safe from any thread when the audience is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vn::webhook {

// Who may see a project's events on the hosted side of the relay.
class RelayAudience {
 public:
  virtual ~RelayAudience() = default;
  // The tenant's members who may read the project's alerts. Throws the
  // read error. Called from any thread.
  virtual std::vector<std::string> ProjectAudience(std::string_view tenant_id, std::string_view project) = 0;
};

// The body for a relay delivery. Without an audience: the payload
// unchanged. Otherwise the payload's members plus "relay_audience" (the
// project's audience, [] when nobody), written compact with the members in
// ascending order of their names. Throws "webhook: relay payload is not an
// event: ..." when the payload is not an event object, "webhook: relay
// audience: ..." when the audience cannot be read.
std::string relayBody(RelayAudience* audience, std::string_view tenant_id, std::string_view payload);

}  // namespace vn::webhook
