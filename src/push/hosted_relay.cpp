#include "push/hosted_relay.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "control/control.h"
#include "egress/client.h"
#include "http/mux.h"
#include "http/request.h"
#include "httpx/reply.h"
#include "push/push.h"
#include "store/endpoints.h"

namespace vn::push {
namespace {

// The relay key that signed the request, when the signature verifies
// within the allowed skew.
std::optional<control::RelayKey> verified(control::Control& control, const http::Request& r, std::int64_t now) {
  std::optional<control::RelayKey> key = control.RelayKeyByID(std::string(r.PathValue("key")));
  if (!key) return std::nullopt;
  const std::string_view ts = r.Header().Get("X-Vigilnest-Timestamp").value_or("");
  std::int64_t at = 0;
  if (std::from_chars(ts.data(), ts.data() + ts.size(), at).ec != std::errc() || at > now + kRelaySkew ||
      at < now - kRelaySkew) {
    return std::nullopt;
  }
  const std::string want = egress::Sign(key->Secret, r.Body(), at);
  if (!base::ConstantTimeEqual(want, r.Header().Get("X-Vigilnest-Signature").value_or(""))) return std::nullopt;
  return key;
}

std::vector<std::string> audienceOf(const base::JsonValue& doc) {
  std::vector<std::string> out;
  if (const base::JsonValue* a = doc.Find("relay_audience")) {
    for (const base::JsonValue& id : a->Items()) {
      if (id.kind() == base::JsonValue::Kind::kString) out.emplace_back(id.Text());
    }
  }
  return out;
}

// The standing of each device a try pushed: reached and gone devices are
// settled, a device that may still be reached is retried until it has had
// kRelayDeviceTries tries.
std::vector<control::RelayDevicePush> standings(const std::vector<DevicePush>& pushed,
                                                const std::map<std::string, std::int64_t>& tries_before) {
  std::vector<control::RelayDevicePush> out;
  for (const DevicePush& d : pushed) {
    auto it = tries_before.find(d.token);
    const std::int64_t tries = (it == tries_before.end() ? 0 : it->second) + 1;
    out.push_back({d.token, tries, d.outcome != DeviceOutcome::kRetry || tries >= kRelayDeviceTries});
  }
  return out;
}

void takeEvent(control::Control& control, const Pusher& pusher, std::int64_t now, http::ResponseWriter& w,
               http::Request& r) {
  std::optional<control::RelayKey> key = verified(control, r, now);
  if (!key) return httpx::WriteError(w, 401, "invalid relay signature");
  std::optional<store::WebhookEvent> ev = store::DecodeWebhookEvent(r.Body());
  base::JsonValue doc;
  try {
    doc = base::ParseJSONDocument(r.Body());
  } catch (const base::Error&) {
    ev.reset();
  }
  if (!ev || ev->Event.empty()) return httpx::WriteError(w, 400, "relayed body is not an event");
  const std::string& tenant = key->TenantID;
  std::vector<std::string> accounts;
  std::set<std::string> settled;
  std::map<std::string, std::int64_t> tries_before;
  try {
    control.StampBoxRelay(tenant, "", now);
    if (control.RelayDeliveryTaken(tenant, ev->AlertID, ev->Event, ev->At)) return w.WriteHeader(204);
    const std::map<std::string, std::string> paired = control.PairedAccounts(tenant);
    for (const std::string& box_account : audienceOf(doc)) {
      if (auto it = paired.find(box_account); it != paired.end()) accounts.push_back(it->second);
    }
    for (const control::RelayDevicePush& d : control.RelayEventPushes(tenant, ev->AlertID, ev->Event, ev->At)) {
      tries_before[d.Token] = d.Attempts;
      if (d.Settled) settled.insert(d.Token);
    }
  } catch (const base::Error& e) {
    base::Log("relay of tenant {}: {}", tenant, e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // The box retries the event until it is answered 2xx: each try pushes only
  // the devices no earlier try settled, so a phone already reached is not
  // paged again while another that failed for a passing reason is retried.
  const PushReport report = pusher.PushTo(r.Context(), tenant, now, r.Body(), accounts, settled);
  if (report.failure) base::Log("relay push for tenant {}: {}", tenant, report.failure->Message());
  const std::vector<control::RelayDevicePush> tried = standings(report.devices, tries_before);
  // A failure before any device was tried (the registry, the notes, a
  // credential with no device to spend it on) is retried whole.
  bool owed = report.failure != nullptr && report.devices.empty();
  for (const control::RelayDevicePush& d : tried) owed = owed || !d.Settled;
  if (owed) {
    // The event is not taken while a device is owed a push. What this try
    // reached is recorded first, so the retry leaves it out; a record that
    // fails costs a second note on the next try, never a lost one.
    try {
      control.RecordRelayPushes(tenant, ev->AlertID, ev->Event, ev->At, tried, now);
    } catch (const base::Error& e) {
      base::Log("record relayed pushes of tenant {}: {}", tenant, e.what());
    }
    return httpx::WriteError(w, 502, "push failed");
  }
  // Recorded as taken only once every push went out: a process that dies
  // while pushing has recorded nothing, so the box's retry is pushed again.
  // The price is a rare second note (two copies of one event in flight at
  // once, or a death between push and record), never a lost one.
  try {
    control.ClaimRelayDelivery(tenant, ev->AlertID, ev->Event, ev->At, now);
  } catch (const base::Error& e) {
    // The push went out: a retry provoked by an error answer would page
    // again, so the answer stays a success.
    base::Log("record relayed event of tenant {}: {}", tenant, e.what());
  }
  w.WriteHeader(204);
}

// The heartbeat's body is exactly {"version": <text>}. Since the signature
// covers the body and not the path, each route takes only its own kind of
// body: a captured event re-sent here is refused, as a heartbeat sent to
// the event route is, so no signed request counts on a route it was not
// made for.
std::optional<std::string> heartbeatVersion(std::string_view body) {
  base::JsonValue doc;
  try {
    doc = base::ParseJSONDocument(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (doc.kind() != base::JsonValue::Kind::kObject || doc.Members().size() != 1) return std::nullopt;
  const base::JsonValue* v = doc.Find("version");
  if (v == nullptr || v->kind() != base::JsonValue::Kind::kString) return std::nullopt;
  // A version past any real one is not kept; the heartbeat still counts.
  return v->Text().size() <= 64 ? std::string(v->Text()) : std::string();
}

void takeHeartbeat(control::Control& control, std::int64_t now, http::ResponseWriter& w, http::Request& r) {
  std::optional<control::RelayKey> key = verified(control, r, now);
  if (!key) return httpx::WriteError(w, 401, "invalid relay signature");
  std::optional<std::string> version = heartbeatVersion(r.Body());
  if (!version) return httpx::WriteError(w, 400, "invalid heartbeat body");
  try {
    control.StampBoxHeartbeat(key->TenantID, *version, now);
  } catch (const base::Error& e) {
    base::Log("relay heartbeat of tenant {}: {}", key->TenantID, e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  w.WriteHeader(204);
}

}  // namespace

void HandleRelay(http::Mux& mux, control::Control& control, const Pusher& pusher, base::ClockFn now) {
  if (!now) now = base::WallClock();
  mux.Handle("POST /v1/relay/{key}", [&control, &pusher, now](http::ResponseWriter& w, http::Request& r) {
    takeEvent(control, pusher, base::UnixSeconds(now()), w, r);
  });
  mux.Handle("POST /v1/relay/{key}/heartbeat", [&control, now](http::ResponseWriter& w, http::Request& r) {
    takeHeartbeat(control, base::UnixSeconds(now()), w, r);
  });
}

}  // namespace vn::push
