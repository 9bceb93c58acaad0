// The FCM half of push: the cached OAuth access token, the message sized
// for the longest device token, and one request per Android device.
#include <fmt/format.h>

#include <string>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "egress/redact.h"
#include "http/outbound.h"
#include "push/push_internal.h"

namespace vn::push {
namespace {

// Caps how long a minted token is reused, whatever the token endpoint says: an expires_in of 3599
// gives an expiry 3000 s after the mint, while an expires_in of 120 keeps its 120 s.
constexpr std::int64_t kAccessTokenMaxLife = 3000;  // seconds a token is used at most
// A 401 for a token minted less than this many seconds ago leaves the cache alone. For example, a
// token minted at t=1000 survives a 401 at t=1030, and a 401 at t=1070 clears it.
constexpr std::int64_t kRejectionMinAge = 60;       // a rejected token younger than this stays

// Carries the configured timeout and CA file onto every outbound POST. Content-Type is left to the
// caller: the token exchange sends a form body and pushFCM sends JSON.
http::OutboundRequest postJSON(const Options& o, std::string url, std::string body) {
  http::OutboundRequest req{.method = "POST", .url = std::move(url), .body = std::move(body)};
  req.timeout = o.timeout;
  req.ca_file = o.ca_file;
  return req;
}

// The device token whose JSON string is the longest: the message is sized
// with it so that every device's copy fits the cap.
std::string fcmBudgetToken(const std::vector<control::PushDevice>& devices) {
  std::string best;
  std::size_t best_len = 0;
  // The flag lets the first device win even when its encoded token is empty. On a tie the earlier
  // device is kept, and an empty device list yields an empty string.
  bool first = true;
  for (const control::PushDevice& d : devices) {
    std::string encoded;
    // Length is measured after JSON encoding, because characters that need escaping take more
    // bytes in the body than in the token.
    base::AppendJSONString(encoded, d.Token);
    if (first || encoded.size() > best_len) {
      best = d.Token;
      best_len = encoded.size();
      first = false;
    }
  }
  return best;
}

// fitNote shortens only the event message. If the rendering is still over kNoteCap, the fixed
// fields (titles, ids, tenant, budget token) overrun it on their own. A rendering of kNoteCap+120
// bytes reports an overrun of 120.
std::string renderFCMNote(std::string_view tenant_id, bool critical, std::string_view token,
                          const store::WebhookEvent& ev) {
  std::string out = fitNote(
      [&](const store::WebhookEvent& e) { return marshalFCMNote(tenant_id, critical, token, e); }, kNoteCap, ev);
  // fitNote gives up on messages under 4 bytes or on ones it can no longer shorten, so its result
  // may still exceed the cap.
  if (out.size() > kNoteCap) {
    throw base::Errorf("webhook: fcm fixed fields exceed payload cap: {} bytes, cap {}, overrun {} bytes", out.size(),
                       kNoteCap, out.size() - kNoteCap);
  }
  return out;
}

}  // namespace

// Signs a fresh assertion with the service account key and exchanges it at the token endpoint. It
// returns the access token and an absolute expiry. A credential that failed to load is rethrown on
// every call, ahead of the not-configured check.
std::pair<std::string, std::int64_t> Pusher::Impl::mintFCMAccessToken(const base::Context& ctx,
                                                                      std::int64_t now) const {
  if (fcm_credential_err) throw *fcm_credential_err;
  if (!fcm_credential) throw base::Error("webhook: fcm not configured");
  const std::string assertion = fcmJWTAssertion(*fcm_credential, now);
  // A non-empty fcm_token_base overrides the credential's token_uri, with "/token" appended.
  const std::string url =
      options.fcm_token_base.empty() ? fcm_credential->token_uri : options.fcm_token_base + "/token";
  // The form body uses the JWT-bearer grant, and both values are query-escaped.
  http::OutboundRequest req = postJSON(options, url,
                                       "assertion=" + egress::queryEscape(assertion) +
                                           "&grant_type=" +
                                           egress::queryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer"));
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  http::OutboundReply reply = http::SendOutbound(ctx, req);
  // Any non-2xx status fails the mint without reading the body.
  if (reply.status < 200 || reply.status > 299) throw base::Errorf("webhook: fcm token endpoint returned {}", reply.status);
  base::JsonValue doc;
  try {
    doc = base::ParseJSONDocument(reply.body);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "webhook: fcm token response");
  }
  const base::JsonValue* token = doc.Find("access_token");
  const base::JsonValue* expires = doc.Find("expires_in");
  std::int64_t expires_in = 0;
  // expires_in is read only from a JSON number. Text that stoll rejects, such as a value outside
  // int64 range, leaves it at 0, which the check below refuses.
  if (expires != nullptr && expires->kind() == base::JsonValue::Kind::kNumber) {
    try {
      expires_in = std::stoll(std::string(expires->Text()));
    } catch (const std::exception&) {
      expires_in = 0;
    }
  }
  if (token == nullptr || token->Text().empty() || expires_in <= 0) {
    throw base::Error("webhook: fcm token response missing access_token or positive expires_in");
  }
  // For now=1000 and expires_in=3599, this returns expiry 4000, because kAccessTokenMaxLife caps
  // the lifetime.
  return {std::string(token->Text()), now + std::min(expires_in, kAccessTokenMaxLife)};
}

// Serves the cached token while it is unexpired. During a held failure it rethrows that failure
// without a request. Otherwise it mints, caches the result, and clears the failure record.
std::string Pusher::Impl::fcmAccessToken(const base::Context& ctx, std::int64_t now) const {
  // Held across the exchange, so concurrent fan-outs wait for one.
  std::lock_guard lock(fcm_mu);
  // The comparison is strict: at now == fcm_token_expiry the token counts as expired and is minted
  // again.
  if (!fcm_token.empty() && now < fcm_token_expiry) return fcm_token;
  if (const base::Error* held = fcm_token_failure.Held(now)) throw *held;
  try {
    auto [token, expiry] = mintFCMAccessToken(ctx, now);
    fcm_token = token;
    fcm_token_expiry = expiry;
    // The mint time is what invalidateFCMAccessToken compares against kRejectionMinAge.
    fcm_token_minted_at = now;
    fcm_token_failure.Clear();
    return token;
  } catch (const base::Error& e) {
    // A request cut short by the delivery's own deadline says nothing about
    // the endpoint: the next delivery tries again.
    if (!ctx.Done()) fcm_token_failure.Record(e, now);
    // The original error goes up unwrapped, and prepareFCM adds its own context.
    throw;
  }
}

// Only the token currently cached can be cleared. A 401 that arrives for an older token after a
// newer one was minted, or for an empty token, changes nothing.
void Pusher::Impl::invalidateFCMAccessToken(const std::string& token, std::int64_t now) const {
  std::lock_guard lock(fcm_mu);
  if (token.empty() || token != fcm_token) return;
  if (now - fcm_token_minted_at < kRejectionMinAge) return;
  // Clearing both fields makes the next fcmAccessToken call mint a new token.
  fcm_token.clear();
  fcm_token_expiry = 0;
}

// Reports failures in the returned FCMDelivery instead of throwing. The access token comes first,
// so nothing is rendered when none is at hand. The ordinary body follows, and the critical variant
// is rendered only for events that warrant it. If the critical rendering fails, it is recorded as
// critical_dropped and delivery goes on with the ordinary body.
FCMDelivery Pusher::Impl::prepareFCM(const base::Context& ctx, std::string_view payload, std::string_view tenant_id,
                                     std::int64_t now, const std::vector<control::PushDevice>& devices) const {
  FCMDelivery out;
  try {
    out.token = fcmAccessToken(ctx, now);
  } catch (const base::Error& e) {
    out.err = base::Wrap(e, "fcm token mint");
    return out;
  }
  out.project_id = fcm_credential->project_id;
  // Each note is rendered once around the longest device token. fcmBodyForDevice later swaps in
  // each device's own token.
  const std::string budget = fcmBudgetToken(devices);
  const store::WebhookEvent ev = pushEvent(payload);
  try {
    out.body = renderFCMNote(tenant_id, false, budget, ev);
  } catch (const base::Error& e) {
    out.err = e;
    return out;
  }
  // Only alert.opened and alert.escalated get a critical rendering.
  if (warrantsCriticalAlert(ev.Event)) {
    try {
      out.critical = renderFCMNote(tenant_id, true, budget, ev);
    } catch (const base::Error& e) {
      out.critical_dropped = e;
    }
  }
  return out;
}

void Pusher::Impl::deliverFCM(const base::Context& ctx, std::string_view payload, std::string_view tenant_id,
                              std::int64_t now, const std::vector<control::PushDevice>& devices, Tally& tally) const {
  // Returning here, before prepareFCM, means an empty device list mints no access token.
  if (devices.empty()) return;
  FCMDelivery prepared = prepareFCM(ctx, payload, tenant_id, now, devices);
  if (prepared.err) {
    // A token or rendering failure is charged to the transport as a whole, since no device request
    // was made.
    tally.transportFailed("fcm", *prepared.err);
    return;
  }
  if (prepared.critical_dropped) {
    base::Log("webhook: fcm critical variant dropped for tenant {}, paging ordinarily: {}", tenant_id,
              prepared.critical_dropped->Message());
  }
  // Every device send reuses the one access token and project id fetched above. The lambda
  // captures prepared by reference, which holds for the duration of this call.
  dispatchPush(devices, prepared.body, prepared.critical, tally,
               [&](const control::PushDevice& d, const std::string& message) {
                 pushFCM(ctx, prepared.token, prepared.project_id, d.Token, message, now);
               });
}

// Sends one device's body to fcm_base's messages:send for the project. A 2xx returns normally. Any
// other outcome throws: the unregistered-device error for a dead token, DeviceReplyError for other
// statuses, and a redacted base::Error for transport or rendering failures.
void Pusher::Impl::pushFCM(const base::Context& ctx, const std::string& access_token, const std::string& project_id,
                           const std::string& device_token, const std::string& message, std::int64_t now) const {
  try {
    http::OutboundRequest req =
        postJSON(options, options.fcm_base + "/v1/projects/" + egress::pathEscape(project_id) + "/messages:send",
                 fcmBodyForDevice(message, device_token));
    req.headers.Set("Authorization", "Bearer " + access_token);
    req.headers.Set("Content-Type", "application/json");
    http::OutboundReply reply = http::SendOutbound(ctx, req);
    if (reply.status >= 200 && reply.status <= 299) return;
    // The dead-token test runs before the 401 handling, so a token the service reports gone never
    // clears the cached access token.
    if (fcmDeadToken(reply.status, reply.body)) throw errUnregisteredDevice;
    // A rejected access token is replaced by a later try: that refusal passes.
    if (reply.status == 401) invalidateFCMAccessToken(access_token, now);
    // The second argument is true for 401 and for any status transientStatus accepts.
    throw DeviceReplyError(fmt::format("webhook: fcm returned {}", reply.status),
                           reply.status == 401 || transientStatus(reply.status));
  } catch (const DeviceReplyError&) {
    throw;  // its text is the status alone
  } catch (const base::Error& e) {
    // The unregistered-device error passes through as is. Every other base::Error has the device
    // token removed from its text by egress::redact.
    if (e.Is(errUnregisteredDevice)) throw;
    throw egress::redact(e, {device_token});
  }
}

}  // namespace vn::push
