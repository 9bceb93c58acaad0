/*
 * Builds a relay delivery's body. With no audience the payload passes through untouched. Otherwise
 * the payload must parse as a JSON object and decode as an event. The project's audience is then
 * added as a "relay_audience" array, and the document is re-encoded.
 */
#include "webhook/relay_audience.h"

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "store/endpoints.h"

namespace vn::webhook {

std::string relayBody(RelayAudience* audience, std::string_view tenant_id, std::string_view payload) {
  // Returns before any parsing, so even text that is not JSON passes unchanged.
  if (audience == nullptr) return std::string(payload);
  constexpr std::string_view kNotAnEvent = "webhook: relay payload is not an event";
  base::JsonValue doc;
  try {
    doc = base::ParseJSONDocument(payload);
  } catch (const base::Error& e) {
    throw base::Wrap(e, kNotAnEvent);
  }
  // The reader builds objects as maps, so the body is written with its
  // members in ascending order of their names.
  std::optional<store::WebhookEvent> ev = store::DecodeWebhookEvent(payload);
  // Both checks come before the audience is asked, so a bad payload never triggers a lookup.
  if (doc.kind() != base::JsonValue::Kind::kObject || !ev) throw base::Wrap(base::ErrJSONType, kNotAnEvent);

  std::vector<std::string> members;
  try {
    members = audience->ProjectAudience(tenant_id, ev->Project);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "webhook: relay audience");
  }
  // Set even when members is empty, giving "relay_audience":[] rather than a missing member.
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(members.size());
  for (const std::string& m : members) list.Push(base::JsonValue::String(m));
  doc.Set("relay_audience", std::move(list));
  return base::EncodeJSON(doc);
}

}  // namespace vn::webhook
