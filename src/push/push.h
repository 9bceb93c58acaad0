// Mobile push for the hosted role: the "apns" delivery channel. One queued
// delivery becomes a note on every registered device of the tenant that the
// event concerns, sent in parallel through the Apple Push Notification
// service (platforms "ios", "macos") and Firebase Cloud Messaging
// ("android"); tokens that a service declares dead are reported so that the
// worker removes them from the registry.
//
//   push::Options o{.apns = true, .apns_config = {.P8Key = pem, .KeyID = "K", .TeamID = "T", .Topic = "app"},
//                   .recipients = &registry};
//   push::Pusher pusher(std::move(o));
//   webhook::SenderOptions so{.push = &pusher};   // pusher outlives the sender
//
// Results of one delivery: none (delivered, also when no device is
// registered), a webhook::DeadTokensError, a webhook::PartialPushError when
// every failing transport also reached a device, or an ordinary failure.
//
// Thread-safety: a Pusher is shared by every delivery task; its credential
// caches have their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "control/control.h"
#include "webhook/push_channel.h"

namespace vn::push {

// "webhook: push not configured": the channel is on but holds neither a p8
// key nor a service-account JSON.
extern const base::Error ErrPushNotConfigured;
// "webhook: unregistered device": a service declared a device token dead.
extern const base::Error errUnregisteredDevice;

inline constexpr std::string_view kDefaultAPNSBase = "https://api.push.apple.com";
inline constexpr std::string_view kDefaultAPNSSandboxBase = "https://api.sandbox.push.apple.com";
inline constexpr std::string_view kDefaultFCMBase = "https://fcm.googleapis.com";

struct APNSConfig {
  std::string P8Key;  // PEM of a PKCS#8 P-256 key; empty: APNs not configured
  std::string KeyID;
  std::string TeamID;
  std::string Topic;
  bool Sandbox = false;
};

struct FCMConfig {
  std::string ServiceAccountJSON;  // the key file, whole; empty: FCM not configured
};

// The device registry as the fan-out reads and prunes it (the control
// database). Every operation may throw its storage error.
class PushRecipients {
 public:
  virtual ~PushRecipients() = default;
  virtual std::vector<control::PushDevice> PageAccountDeviceTokens(const std::string& tenant_id,
                                                                   const std::vector<std::string>& account_ids) = 0;
  virtual void RemoveDeadDevices(const std::vector<std::string>& tokens) = 0;
  virtual std::vector<control::PushDevice> TenantDeviceTokens(const std::string& tenant_id) = 0;
  // Devices of the members who receive the project's alerts; nullopt when
  // the registry cannot scope by project (then the whole tenant is used).
  virtual std::optional<std::vector<control::PushDevice>> ProjectDeviceTokens(const std::string& tenant_id,
                                                                              const std::string& project) = 0;
};

// The control database as PushRecipients (project scoping included).
class ControlRecipients : public PushRecipients {
 public:
  explicit ControlRecipients(control::Control& c) : c_(c) {}  // `c` outlives this
  std::vector<control::PushDevice> PageAccountDeviceTokens(const std::string& tenant_id,
                                                           const std::vector<std::string>& account_ids) override;
  void RemoveDeadDevices(const std::vector<std::string>& tokens) override;
  std::vector<control::PushDevice> TenantDeviceTokens(const std::string& tenant_id) override;
  std::optional<std::vector<control::PushDevice>> ProjectDeviceTokens(const std::string& tenant_id,
                                                                      const std::string& project) override;

 private:
  control::Control& c_;
};

// What a push did to one device it was for.
enum class DeviceOutcome {
  kReached,  // the service took the note
  kGone,     // not worth another try: a dead token, a platform no transport serves, a note refused for good
  kRetry,    // not reached for a reason that may pass: 429, a 5xx, no answer, a credential not at hand
};

struct DevicePush {
  std::string token;
  DeviceOutcome outcome = DeviceOutcome::kRetry;
  bool operator==(const DevicePush&) const = default;
};

// The result of a push to a relayed event's audience.
struct PushReport {
  // Null when delivered; else a webhook::PartialPushError or an ordinary
  // failure (dead tokens are already pruned and not failures).
  std::shared_ptr<const base::Error> failure;
  // Each device pushed, in the registry's order; empty when the registry
  // could not be read, the notes could not be made, or no device was due.
  std::vector<DevicePush> devices;
};

struct Options {
  bool apns = false;  // either switch registers the channel
  bool fcm = false;
  APNSConfig apns_config{};
  FCMConfig fcm_config{};
  PushRecipients* recipients = nullptr;  // required; must outlive the Pusher
  std::string apns_base{kDefaultAPNSBase};
  std::string apns_sandbox_base{kDefaultAPNSSandboxBase};
  std::string fcm_base{kDefaultFCMBase};
  std::string fcm_token_base{};  // when set, tokens come from fcm_token_base + "/token"
  base::Duration timeout = std::chrono::seconds(10);
  std::string ca_file{};  // tests: the trust store of the push services' stand-ins
};

class Pusher : public webhook::PushChannel {
 public:
  // Parses the service-account JSON (a bad one fails every FCM fan-out
  // later). Throws "push: no recipient registry" without `recipients`.
  explicit Pusher(Options options);
  ~Pusher() override;
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // Whether either switch is on: the sender then registers the channel.
  bool Enabled() const;

  void Send(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
            const store::DueDelivery& delivery) const override;
  void RemoveDeadDevices(const std::vector<std::string>& tokens) const override;

  // Pushes the event `payload` to the devices that the listed accounts hold
  // among the tenant's members (a relayed event and its audience), leaving
  // out the tokens in `skip` (devices an earlier try settled), prunes the
  // dead tokens, and reports what each device got and the failure left
  // (a failed prune answers "webhook: prune dead tokens: ..."). Never
  // throws. When every device is in `skip` nothing is pushed and the
  // report is empty and clean.
  PushReport PushTo(const base::Context& ctx, std::string_view tenant_id, std::int64_t now, std::string_view payload,
                    const std::vector<std::string>& account_ids, const std::set<std::string>& skip = {}) const;

  // The APNs credential fault and the FCM service-account fault, one per
  // line; nullopt when neither exists. For the integration test send.
  std::optional<base::Error> PushCredentialFault(std::int64_t now) const override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::push
