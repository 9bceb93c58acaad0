// The APNs half of push: the cached provider token, one HTTP/2 request per
// Apple device, and the reply log.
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

constexpr std::int64_t kProviderTokenLife = 900;  // reuse a token this long
constexpr std::int64_t kRepudiationMinAge = 300;  // a repudiated token younger than this stays

// Pulls the string reason field from an APNs reply body; a body that fails to parse, a missing
// field or a non-string value all give an empty string, which logAPNSReply prints as a dash.
std::string apnsReason(std::string_view body) {
  try {
    base::JsonValue doc = base::ParseJSONDocument(body);
    const base::JsonValue* r = doc.Find("reason");
    if (r != nullptr && r->kind() == base::JsonValue::Kind::kString) return std::string(r->Text());
  } catch (const base::Error&) {
  }
  return {};
}

// "production" or "sandbox" for Apple's endpoints, "stub" for anything else.
std::string environmentOf(std::string_view base) {
  constexpr std::string_view kHTTPS = "https://";
  // Only an https base whose host begins with api. counts as Apple's; of those, any base
  // containing sandbox anywhere is sandbox and the rest production.
  if (base.substr(0, kHTTPS.size()) == kHTTPS && base.substr(kHTTPS.size(), 4) == "api.") {
    return base.find("sandbox") != std::string_view::npos ? "sandbox" : "production";
  }
  return "stub";
}

// Writes one line per reply with the environment, topic, only the first eight characters of the
// device token, whether the note is critical, the status, the apns-id header and the reason.
void logAPNSReply(std::string_view base, std::string_view topic, std::string_view device_token,
                  std::string_view note, const http::OutboundReply& reply, std::string_view reason) {
  // A plain substring test on the serialized note, so it only matches that exact compact key and
  // value form.
  const bool critical = note.find("\"interruption-level\":\"critical\"") != std::string_view::npos;
  base::Log("apns {} topic={} token={}\u2026 {} -> {} apns-id={} reason={}", environmentOf(base), topic,
            device_token.substr(0, 8), critical ? "critical" : "ordinary", reply.status,
            reply.headers.Get("apns-id").value_or(""), reason.empty() ? std::string_view("-") : reason);
}

}  // namespace

// Nothing when APNs is unconfigured; otherwise a plan carrying now and either a provider token or
// the error from minting one, so a credential fault travels with the delivery instead of being
// thrown.
std::optional<APNSPlan> Pusher::Impl::apnsPlanFor(std::int64_t now) const {
  if (!apns_configured()) return std::nullopt;
  APNSPlan plan{.jwt = {}, .err = std::nullopt, .now = now};
  try {
    plan.jwt = providerJWT(now);
  } catch (const base::Error& e) {
    plan.err = e;
  }
  return plan;
}

// Returns the cached token while it is younger than kProviderTokenLife; otherwise, unless
// apns_jwt_failure still holds a failure at now, signs a new one, stamps the mint time and clears
// the failure. A failed signing is recorded and rethrown, so callers during the hold get that
// error without signing again.
std::string Pusher::Impl::providerJWT(std::int64_t now) const {
  // Held while signing, so concurrent fan-outs mint one token between them.
  std::lock_guard lock(apns_jwt_mu);
  // Example: minted at 1000, a call at 1899 reuses it, while at 1900 the age 900 is not below 900
  // and a new token is minted.
  if (!apns_jwt.empty() && now - apns_jwt_minted < kProviderTokenLife) return apns_jwt;
  if (const base::Error* held = apns_jwt_failure.Held(now)) throw *held;
  const APNSConfig& c = options.apns_config;
  try {
    apns_jwt = apnsJWT(c.P8Key, c.KeyID, c.TeamID, now);
  } catch (const base::Error& e) {
    apns_jwt_failure.Record(e, now);
    throw;
  }
  apns_jwt_minted = now;
  apns_jwt_failure.Clear();
  return apns_jwt;
}

// Clears the cached token only if it is still the refused one and at least kRepudiationMinAge old;
// the next providerJWT call then mints afresh.
void Pusher::Impl::invalidateProviderJWT(const std::string& token, std::int64_t now) const {
  std::lock_guard lock(apns_jwt_mu);
  // Another fan-out replaced it already, or it is too young to be the cause.
  if (token.empty() || token != apns_jwt) return;
  if (now - apns_jwt_minted < kRepudiationMinAge) return;
  apns_jwt.clear();
}

// No devices means no work even when the plan failed. A failed plan marks the whole transport
// failed without recording any device, so Tally::Outcomes later reports them all as retry.
// Otherwise each device is pushed with the plan's shared token and moment.
void Pusher::Impl::deliverAPNS(const base::Context& ctx, const APNSPlan& plan,
                               const std::vector<control::PushDevice>& devices, Tally& tally,
                               const Notes& notes) const {
  if (devices.empty()) return;
  if (plan.err) {
    tally.transportFailed("apns", *plan.err);
    return;
  }
  const std::string& base = options.apns_config.Sandbox ? options.apns_sandbox_base : options.apns_base;
  dispatchPush(devices, notes.ordinary, notes.critical, tally,
               [&](const control::PushDevice& d, const std::string& note) {
                 pushAPNS(ctx, base, plan.jwt, d.Token, note, plan.now);
               });
}

// Sends one note to one device over HTTP/2 and returns only on a 2xx status. A transport error is
// rethrown with the device token redacted; a 410 or BadDeviceToken becomes errUnregisteredDevice;
// any other answer becomes a DeviceReplyError, transient for a refused provider token or a status
// transientStatus accepts.
void Pusher::Impl::pushAPNS(const base::Context& ctx, const std::string& base, const std::string& token,
                            const std::string& device_token, const std::string& note, std::int64_t now) const {
  http::OutboundRequest req{.method = "POST",
                            .url = base + "/3/device/" + egress::pathEscape(device_token),
                            .body = note};
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("apns-topic", options.apns_config.Topic);
  req.headers.Set("apns-push-type", "alert");
  req.timeout = options.timeout;
  req.ca_file = options.ca_file;
  req.http2 = true;
  http::OutboundReply reply;
  try {
    reply = http::SendOutbound(ctx, req);
  } catch (const base::Error& e) {
    throw egress::redact(e, {device_token});
  }
  // The reply is logged before its status is judged, so refusals appear in the log too.
  const std::string reason = apnsReason(reply.body);
  logAPNSReply(base, options.apns_config.Topic, device_token, note, reply, reason);
  if (reply.status >= 200 && reply.status <= 299) return;
  if (reply.status == 410 || reason == "BadDeviceToken") throw errUnregisteredDevice;
  // A repudiated provider token is replaced by a later try: that refusal passes.
  const bool repudiated = reason == "ExpiredProviderToken" || reason == "InvalidProviderToken";
  if (repudiated) invalidateProviderJWT(token, now);
  throw DeviceReplyError(fmt::format("webhook: apns returned {}", reply.status),
                         repudiated || transientStatus(reply.status));
}

}  // namespace vn::push
