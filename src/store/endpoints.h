// Notification endpoints and their delivery queue as the store answers
// them. Every outbound notification of a project goes to one row of
// `webhook_endpoints` (a plain signed webhook, a typed integration, or the
// reserved relay row); every change that is announced writes one pending
// `deliveries` row per admitted endpoint, in the transaction of the change,
// with the finished payload that is later sent unchanged. The operations
// are methods of Store (endpoints.cpp, deliveries.cpp, integrations.cpp,
// relay_guard.cpp, pointer_stamps.cpp); the payload codec and the filter
// rules are in webhook_event.cpp.
//
//   for (const DueDelivery& d : store.DueDeliveries(now, 100, lease)) {   // claimed
//     ... send d.Payload to d.Config ...
//     settled.push_back({.kind = Settle::kDelivered, .delivery_id = d.ID, .endpoint_id = d.EndpointID,
//                        .claim = d.Claim});
//   }
//   store.SettleDeliveries(settled);  // one transaction for the lot
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/integration_config.h"

namespace vn::store {

// "store: managed by /v1/relay": a guarded change met the reserved relay row.
extern const base::Error ErrRelayManaged;
// "store: name is reserved for the relay": a name given to another endpoint
// resembles the reserved relay name.
extern const base::Error ErrRelayNameReserved;

// The name of the reserved relay row of every project (19 bytes: the
// hosted service's domain, a space and "relay").
extern const std::string_view kReservedRelayName;

// Whether `name`, with surrounding white space removed, equals the reserved
// relay name under Unicode case folding (the loose recognition used to
// refuse look-alike names).
bool IsReservedRelayName(std::string_view name);

// Whether an endpoint filter admits an alert event: an empty filter admits
// everything; otherwise one comma-separated piece (not trimmed) must equal
// the event byte for byte.
bool alertEventAdmitted(std::string_view filter, std::string_view event);
// Whether an endpoint filter admits a notice (rule and maintenance notices,
// incident pushes): as alertEventAdmitted, and also any piece that begins
// with "alert.".
bool ruleNoticeAdmitted(std::string_view filter, std::string_view event);

// The event payload every delivery row carries: one compact JSON object, no
// trailing newline, keys in this order; "<", ">", "&", U+2028 and U+2029
// escaped as \u003c ... Keys marked "omitted" are left out when empty or
// zero. Rule and maintenance notices append their own keys after these.
struct WebhookEvent {
  std::string Event;
  std::string AlertID;  // empty for notices and incident pushes
  std::string Project;
  std::string Rule;
  std::string TemplateSHA256;
  std::string State;  // "firing", "acked", "resolved"
  std::int64_t Level = 0;
  std::int64_t Count = 0;
  std::int64_t EscalationLevel = 0;
  std::string Message;
  std::int64_t At = 0;  // Unix seconds of the change
  std::string Identity;
  std::map<std::string, std::string> Identifiers;  // omitted when empty
  std::vector<std::string> PageAccounts;           // omitted when empty
  std::string Kind;        // "event", "rule", "maintenance", "incident", or the origin kind
  std::string Source;      // omitted when empty
  std::int64_t Incident = 0;  // omitted when zero
  std::string IncidentID;  // omitted when empty
  bool operator==(const WebhookEvent&) const = default;
};

// The payload bytes of `ev`.
std::string EncodeWebhookEvent(const WebhookEvent& ev);
// The alert-event keys of a payload (extra keys ignored); nullopt when it
// is not a JSON object of that shape.
std::optional<WebhookEvent> DecodeWebhookEvent(std::string_view payload);

// Delivery states.
inline constexpr std::string_view kDeliveryPending = "pending";
inline constexpr std::string_view kDeliveryDelivered = "delivered";
inline constexpr std::string_view kDeliveryDropped = "dropped";

// A due delivery row with what its send needs.
struct DueDelivery {
  std::string ID;
  std::string EndpointID;
  std::string Type;  // the endpoint's type: "webhook", "slack", "discord", "telegram", "apns"
  // For "webhook": URL and opened secret; otherwise the opened config_json.
  IntegrationConfig Config;
  // Why the secret or configuration could not be opened; the send then
  // fails with it (and it is charged to the endpoint like any failure).
  std::optional<base::Error> ConfigErr;
  std::string Event;
  std::string Payload;  // the stored JSON text, sent unchanged
  std::int64_t Attempts = 0;  // sends made before this one
  bool Relay = false;         // the endpoint is the reserved relay row
  // A later row of the same alert to the same endpoint waits until this one
  // is settled (an endpoint gets an alert's events in the order they were
  // written): once this one is delivered, the later one is due.
  bool HasLater = false;
  // The claim that holds the row for this send (store/claims.h); its
  // settlement carries it.
  std::string Claim;
};

// How one send is settled (Store::SettleDeliveries).
enum class Settle {
  kDelivered,             // delivered; the endpoint's streak, last error and its time cleared
  kDeliveredHoldStreak,   // delivered; the endpoint left as it is (slow, not yet a failure)
  kDeliveredSlow,         // delivered; the endpoint charged one failure with `error`
  kFailed,                // pending until `next_attempt`, or dropped at `max_attempts`; the endpoint charged
  kRetryEndpointHealthy,  // a partial push: retried, or dropped at `max_attempts`; the endpoint healthy
};

// One settled send. Fields a kind does not use are ignored.
struct Settlement {
  Settle kind = Settle::kDelivered;
  std::string delivery_id{};
  std::string endpoint_id{};
  // The claim the sender holds the row by (DueDelivery::Claim); empty for a
  // row nobody claimed. A row held by another claim is left as it is, while
  // the endpoint is still charged or cleared for what its answer was.
  std::string claim{};
  std::string error{};               // the text stored (charged kinds, retries)
  std::int64_t break_threshold = 0;  // kDeliveredSlow, kFailed: the streak that disables the endpoint
  std::int64_t next_attempt = 0;     // kFailed, kRetryEndpointHealthy: Unix seconds
  std::int64_t max_attempts = 0;     // kFailed (0 or less: no bound), kRetryEndpointHealthy
  std::int64_t now = 0;              // kDeliveredSlow, kFailed: the failure's time
};

// What settling one send did.
struct SettleResult {
  bool broken = false;   // the endpoint was disabled by it, or is gone
  bool dropped = false;  // the row was given up ("dropped")
};

// A row of webhook_endpoints as the plain webhook API lists it (JSON keys in
// this order; event_filter and last_error omitted when empty).
struct WebhookEndpoint {
  std::string ID;
  std::string Project;
  std::string URL;
  bool Enabled = false;
  std::string EventFilter;
  std::string LastError;
  std::int64_t ConsecutiveFailures = 0;
  std::int64_t CreatedAt = 0;
  bool operator==(const WebhookEndpoint&) const = default;
};

// A row of webhook_endpoints as the integrations API reads it; never holds
// a secret or credential (name, url, event_filter, last_error omitted when
// empty).
struct Integration {
  std::string ID;
  std::string Project;
  std::string Type;
  std::string Name;
  std::string URL;
  bool Enabled = false;
  std::string EventFilter;
  std::string LastError;
  std::int64_t ConsecutiveFailures = 0;
  std::int64_t CreatedAt = 0;
  bool operator==(const Integration&) const = default;
};

// One deliveries row as listed (the payload is not; last_error omitted
// when empty).
struct Delivery {
  std::string ID;
  std::string AlertID;
  std::string Event;
  std::string Status;
  std::int64_t Attempts = 0;
  std::string LastError;
  std::int64_t NextAttemptAt = 0;
  std::int64_t CreatedAt = 0;
  bool operator==(const Delivery&) const = default;
};

// What the send of an integration needs (IntegrationSendConfig).
struct SendConfig {
  std::string Type;
  IntegrationConfig Config;
};

}  // namespace vn::store
