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

// The last failed minting of a push credential (the APNs provider token,
// the FCM access token), answered again for a short while instead of
// minting anew, so that a burst of deliveries does not hammer a token
// endpoint that just failed, yet the pages after a passing failure go out
// within seconds: held kMintRetryFirst seconds after a first failure,
// twice as long after each further failure in a row, at most
// kMintRetryMost; a successful minting forgets it. One thread at a time:
// the owning cache's lock guards it.
class MintFailure {
 public:
  static constexpr std::int64_t kMintRetryFirst = 2;  // seconds
  static constexpr std::int64_t kMintRetryMost = 30;  // seconds

  // The failure to answer at `now` instead of minting; nullptr once a new
  // minting is due. The pointer lives until the next Record or Clear.
  const base::Error* Held(std::int64_t now) const;
  // A minting failed at `now`.
  void Record(const base::Error& err, std::int64_t now);
  // A minting succeeded.
  void Clear();

 private:
  std::optional<base::Error> err_;
  std::int64_t at_ = 0;    // Unix seconds of the last failure
  std::int64_t hold_ = 0;  // seconds the last failure is answered
};

// A push service's answer refusing one device's note, with the text
// "webhook: <service> returned <status>" (never a device token). Transient
// when the refusal may pass: 429, a 5xx, or a provider or access token the
// service rejected, which a later try replaces; otherwise the service
// refused this note for good.
class DeviceReplyError : public base::Error {
 public:
  DeviceReplyError(std::string message, bool transient)
      : base::Error(std::move(message), nullptr), transient_(transient) {}
  bool Transient() const { return transient_; }
  VN_ERROR_CLONE(DeviceReplyError)

 private:
  bool transient_;
};

// Whether a push service's status is worth another try: 429 and the 5xx.
inline bool transientStatus(int status) { return status == 429 || status >= 500; }

// One fan-out's results, shared by its tasks.
class Tally {
 public:
  void transportFailed(const std::string& transport, const base::Error& err);
  // One device's result: `err` null for reached.
  void record(const control::PushDevice& device, const base::Error* err);
  // A device that no transport serves: not tried, and no try would reach it.
  void skipped(const control::PushDevice& device);
  // The delivery's result: nullptr for delivered.
  std::shared_ptr<const base::Error> result() const;
  std::int64_t Delivered(const std::string& transport) const;
  // What each of `devices` got, in their order; a device never recorded
  // (its transport failed before trying it) is kRetry.
  std::vector<DevicePush> Outcomes(const std::vector<control::PushDevice>& devices) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> delivered_ VN_GUARDED_BY(mu_);
  std::map<std::string, base::Error> first_err_ VN_GUARDED_BY(mu_);
  std::vector<std::string> dead_ VN_GUARDED_BY(mu_);
  std::map<std::string, DeviceOutcome> outcomes_ VN_GUARDED_BY(mu_);  // by device token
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

using PushOneDevice = std::function<void(const control::PushDevice& device, const std::string& note)>;
// Pushes every device (the critical note to devices that take it), records
// each result, and waits for all.
void dispatchPush(const std::vector<control::PushDevice>& devices, const std::string& ordinary,
                  const std::optional<std::string>& critical, Tally& tally, const PushOneDevice& push);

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
  // The fan-out over `devices`: the delivery's failure (null: delivered),
  // dead tokens not yet pruned (a webhook::DeadTokensError), and what each
  // device got. Throws only when the notes cannot be made.
  PushReport fanOut(const base::Context& ctx, std::string_view tenant_id, std::int64_t now, std::string_view event,
                    std::string_view payload, const std::vector<control::PushDevice>& devices) const;

  const Options options;
  bool apns_configured() const { return !options.apns_config.P8Key.empty(); }
  bool fcm_configured() const { return !options.fcm_config.ServiceAccountJSON.empty(); }
  std::optional<FCMCredential> fcm_credential;
  std::optional<base::Error> fcm_credential_err;

  mutable std::mutex apns_jwt_mu;
  mutable std::string apns_jwt VN_GUARDED_BY(apns_jwt_mu);
  mutable std::int64_t apns_jwt_minted VN_GUARDED_BY(apns_jwt_mu) = 0;
  mutable MintFailure apns_jwt_failure VN_GUARDED_BY(apns_jwt_mu);

  mutable std::mutex fcm_mu;
  mutable std::string fcm_token VN_GUARDED_BY(fcm_mu);
  mutable std::int64_t fcm_token_expiry VN_GUARDED_BY(fcm_mu) = 0;
  mutable std::int64_t fcm_token_minted_at VN_GUARDED_BY(fcm_mu) = 0;
  mutable MintFailure fcm_token_failure VN_GUARDED_BY(fcm_mu);
};

}  // namespace vn::push
