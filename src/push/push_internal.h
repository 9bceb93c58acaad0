// Internals of the push channel shared by its files (fan-out, notes, APNs,
// FCM, token signing). Not for other modules.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "push/push.h"
#include "store/endpoints.h"

namespace vn::push {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// base64url without padding.
std::string base64URL(std::string_view bytes);
// A compact JSON object with sorted keys, <, > and & escaped.
std::string encodeNote(const base::JsonValue& v);

// Mints an APNs provider token (ES256, signature as raw r||s). Throws
// "webhook: apns p8 key is not PEM", "webhook: apns p8 key: ...",
// "webhook: apns p8 key is not an ECDSA key".
std::string apnsJWT(std::string_view p8_pem, std::string_view key_id, std::string_view team_id, std::int64_t now);

struct FCMCredential {
  std::string project_id;
  std::string client_email;
  Pkey private_key;
  std::string token_uri;
};
// Throws the credential errors ("webhook: fcm service account json: ...").
FCMCredential parseFCMCredential(std::string_view json);
std::string fcmJWTAssertion(const FCMCredential& cred, std::int64_t now);

// The event of a note: the payload decoded, or a generic alert.
store::WebhookEvent pushEvent(std::string_view payload);
// Title and body.
std::pair<std::string, std::string> noteText(const store::WebhookEvent& ev);
std::string truncateUTF8(std::string_view text, std::int64_t n);
// Renders `ev` and, while longer than `cap`, shortens its message.
std::string fitNote(const std::function<std::string(const store::WebhookEvent&)>& render, std::size_t cap,
                    store::WebhookEvent ev);
bool warrantsCriticalAlert(std::string_view event);
inline constexpr std::size_t kNoteCap = 4096;

struct Notes {
  std::string ordinary;
  std::optional<std::string> critical;
};
Notes apnsBodies(std::string_view payload, std::string_view tenant_id);
std::string marshalAPNSNote(std::string_view tenant_id, bool critical, const store::WebhookEvent& ev);
std::string marshalFCMNote(std::string_view tenant_id, bool critical, std::string_view token,
                           const store::WebhookEvent& ev);
std::string fcmBodyForDevice(std::string_view message, std::string_view device_token);
bool fcmDeadToken(int status, std::string_view body);

// One fan-out's results, shared by its tasks.
class Tally {
 public:
  void transportFailed(const std::string& transport, const base::Error& err);
  void record(const control::PushDevice& device, const std::optional<base::Error>& err);
  // The delivery's result: nullptr for delivered.
  std::shared_ptr<const base::Error> result() const;
  std::int64_t Delivered(const std::string& transport) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> delivered_ VN_GUARDED_BY(mu_);
  std::map<std::string, base::Error> first_err_ VN_GUARDED_BY(mu_);
  std::vector<std::string> dead_ VN_GUARDED_BY(mu_);
};

bool isApplePlatform(std::string_view platform);

struct APNSPlan {
  std::string jwt;
  std::optional<base::Error> err;
  std::int64_t now = 0;
};

struct FCMDelivery {
  std::string token;
  std::string project_id;
  std::string body;
  std::optional<std::string> critical;
  std::optional<base::Error> critical_dropped;
  std::optional<base::Error> err;
};

using DevicePush = std::function<void(const control::PushDevice& device, const std::string& note)>;
// Pushes every device (the critical note to devices that take it), records
// each result, and waits for all.
void dispatchPush(const std::vector<control::PushDevice>& devices, const std::string& ordinary,
                  const std::optional<std::string>& critical, Tally& tally, const DevicePush& push);

struct Pusher::Impl {
  explicit Impl(Options o);

  // APNs
  std::optional<APNSPlan> apnsPlanFor(std::int64_t now) const;
  std::string providerJWT(std::int64_t now) const;
  void invalidateProviderJWT(const std::string& token, std::int64_t now) const;
  void deliverAPNS(const base::Context& ctx, const APNSPlan& plan, const std::vector<control::PushDevice>& devices,
                   Tally& tally, const Notes& notes) const;
  void pushAPNS(const base::Context& ctx, const std::string& base, const std::string& token,
                const std::string& device_token, const std::string& note, std::int64_t now) const;

  // FCM
  std::string fcmAccessToken(const base::Context& ctx, std::int64_t now) const;
  std::pair<std::string, std::int64_t> mintFCMAccessToken(const base::Context& ctx, std::int64_t now) const;
  void invalidateFCMAccessToken(const std::string& token, std::int64_t now) const;
  FCMDelivery prepareFCM(const base::Context& ctx, std::string_view payload, std::string_view tenant_id,
                         std::int64_t now, const std::vector<control::PushDevice>& devices) const;
  void deliverFCM(const base::Context& ctx, std::string_view payload, std::string_view tenant_id, std::int64_t now,
                  const std::vector<control::PushDevice>& devices, Tally& tally) const;
  void pushFCM(const base::Context& ctx, const std::string& access_token, const std::string& project_id,
               const std::string& device_token, const std::string& message, std::int64_t now) const;

  // Fan-out
  std::vector<control::PushDevice> pushDevices(std::string_view tenant_id, std::string_view payload) const;
  void sendPush(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
                const store::DueDelivery& d) const;
  // The fan-out over `devices`; throws the delivery's result.
  void fanOut(const base::Context& ctx, std::string_view tenant_id, std::int64_t now, std::string_view event,
              std::string_view payload, const std::vector<control::PushDevice>& devices) const;

  const Options options;
  bool apns_configured() const { return !options.apns_config.P8Key.empty(); }
  bool fcm_configured() const { return !options.fcm_config.ServiceAccountJSON.empty(); }
  std::optional<FCMCredential> fcm_credential;
  std::optional<base::Error> fcm_credential_err;

  mutable std::mutex apns_jwt_mu;
  mutable std::string apns_jwt VN_GUARDED_BY(apns_jwt_mu);
  mutable std::int64_t apns_jwt_minted VN_GUARDED_BY(apns_jwt_mu) = 0;
  mutable std::optional<base::Error> apns_jwt_err VN_GUARDED_BY(apns_jwt_mu);
  mutable std::int64_t apns_jwt_err_at VN_GUARDED_BY(apns_jwt_mu) = 0;

  mutable std::mutex fcm_mu;
  mutable std::string fcm_token VN_GUARDED_BY(fcm_mu);
  mutable std::int64_t fcm_token_expiry VN_GUARDED_BY(fcm_mu) = 0;
  mutable std::int64_t fcm_token_minted_at VN_GUARDED_BY(fcm_mu) = 0;
  mutable std::optional<base::Error> fcm_token_err VN_GUARDED_BY(fcm_mu);
  mutable std::int64_t fcm_token_err_at VN_GUARDED_BY(fcm_mu) = 0;
};

}  // namespace vn::push
