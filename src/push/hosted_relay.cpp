#include "push/hosted_relay.h"

#include <charconv>
#include <map>
#include <optional>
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
  try {
    control.StampBoxRelay(tenant, "", now);
    if (control.RelayDeliveryTaken(tenant, ev->AlertID, ev->Event, ev->At)) return w.WriteHeader(204);
    const std::map<std::string, std::string> paired = control.PairedAccounts(tenant);
    for (const std::string& box_account : audienceOf(doc)) {
      if (auto it = paired.find(box_account); it != paired.end()) accounts.push_back(it->second);
    }
  } catch (const base::Error& e) {
    base::Log("relay of tenant {}: {}", tenant, e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // The event is recorded as taken only once its push went out: a process
  // that dies while pushing has recorded nothing, so the box's retry is
  // pushed again. The price is a rare second note (two copies of one event
  // in flight at once, or a death between push and record), never a lost one.
  std::shared_ptr<const base::Error> failure = pusher.PushTo(r.Context(), tenant, now, r.Body(), accounts);
  if (failure) {
    base::Log("relay push for tenant {}: {}", tenant, failure->Message());
    // Some devices got the note: a retry would page them twice, so the
    // event is taken as it is.
    if (failure->As<webhook::PartialPushError>() == nullptr) return httpx::WriteError(w, 502, "push failed");
  }
  try {
    control.ClaimRelayDelivery(tenant, ev->AlertID, ev->Event, ev->At, now);
  } catch (const base::Error& e) {
    // The push went out: a retry provoked by an error answer would page
    // again, so the answer stays a success.
    base::Log("record relayed event of tenant {}: {}", tenant, e.what());
  }
  w.WriteHeader(204);
}

void takeHeartbeat(control::Control& control, std::int64_t now, http::ResponseWriter& w, http::Request& r) {
  std::optional<control::RelayKey> key = verified(control, r, now);
  if (!key) return httpx::WriteError(w, 401, "invalid relay signature");
  std::string version;
  try {
    base::JsonValue doc = base::ParseJSONDocument(r.Body());
    if (const base::JsonValue* v = doc.Find("version"); v != nullptr && v->Text().size() <= 64) {
      version = std::string(v->Text());
    }
  } catch (const base::Error&) {
    return httpx::WriteError(w, 400, "invalid heartbeat body");
  }
  try {
    control.StampBoxHeartbeat(key->TenantID, version, now);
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
