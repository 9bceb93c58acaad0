/*
 * Encodes one {"version"} body, then for each tenant reads its relay credentials and posts that
 * body to the relay's heartbeat URL under its own deadline. A failed read or post is logged for
 * that tenant and the walk goes on; unpaired tenants are skipped.
 */
#include "ticks/relay_heartbeat.h"

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "store/store.h"
#include "ticks/tenants.h"

namespace vn::ticks {

std::string RelayHeartbeatURL(const std::string& relay_url) {
  std::string::size_type end = relay_url.find_last_not_of('/');
  return (end == std::string::npos ? std::string() : relay_url.substr(0, end + 1)) + "/heartbeat";
}

void SendRelayHeartbeats(const base::Context& ctx, control::Control& control, control::Manager& manager,
                         const RelayPoster& poster, const std::string& version, base::TimePoint now) {
  base::JsonValue doc = base::JsonValue::Object();
  doc.Add("version", base::JsonValue::String(version));
  // Encoded once before the tenant walk, so every tenant's post sends the same bytes.
  const std::string body = base::EncodeJSON(doc);
  forEachTenant(ctx, control, manager, [&](const std::string& id, store::Store& store) {
    std::optional<store::RelayCredentials> relay;
    try {
      relay = store.RelayCredential();
    } catch (const base::Error& e) {
      base::Log("relay heartbeat (tenant {}): {}", id, e.what());
      return;
    }
    if (!relay) return;  // not paired
    base::Context post_ctx = base::Context::WithTimeout(ctx, kRelayHeartbeatLimit);
    RelayPostResult result = poster(post_ctx, RelayHeartbeatURL(relay->URL), relay->Secret, body, now);
    if (result.error) base::Log("relay heartbeat (tenant {}): {} {}", id, result.status, result.error->what());
  });
}

}  // namespace vn::ticks
