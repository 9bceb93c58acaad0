// The push fan-out: which devices an event concerns, the two transports
// run side by side, and the one result of the delivery.
#include <fmt/format.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "base/log.h"
#include "obs/registry.h"
#include "push/push_internal.h"

namespace vn::push {

// Sentinels matched with Is: sendPush and fanOut report ErrPushNotConfigured, and Tally::record
// treats errUnregisteredDevice as a dead token.
const base::Error ErrPushNotConfigured = base::Error::Sentinel("webhook: push not configured");
const base::Error errUnregisteredDevice = base::Error::Sentinel("webhook: unregistered device");

namespace {

// Devices pushed at once within one transport: a bound on the threads one
// delivery may hold, however many devices a tenant registers.
constexpr std::size_t kMaxParallelDevices = 32;

// Two transports' failures, one per line, each still reachable by Is and As.
class JoinedError : public base::Error {
 public:
  // The message is both messages joined by a newline, and clones of both errors are handed to
  // base::Error.
  JoinedError(const base::Error& a, const base::Error& b)
      : base::Error(a.Message() + "\n" + b.Message(), a.Clone(), b.Clone()) {}
  VN_ERROR_CLONE(JoinedError)
};

// Pushes for a tenant that has no device at all: nothing to do, but an
// operator should see how often alerts reach nobody.
const obs::Counter& pushNoDevices() {
  // A function-local static, so the counter is registered once, on first use, with thread-safe
  // initialisation.
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_push_no_devices_total", "Push deliveries settled with no registered device to reach.");
  return counter;
}

// Renders counts as map[a:2 b:1]: entries in the map's key order, separated by single spaces; an
// empty map gives map[].
std::string skippedText(const std::map<std::string, std::int64_t>& skipped) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [platform, n] : skipped) {
    out += fmt::format("{}{}:{}", first ? "" : " ", platform, n);
    first = false;
  }
  return out + "]";
}

// Throws `e` as its own type, so the worker still tells dead tokens and a
// partial push from an ordinary failure.
[[noreturn]] void rethrowTyped(const base::Error& e) {
  // Each listed type is thrown as itself; anything else is thrown as a plain base::Error copy.
  if (const auto* dead = dynamic_cast<const webhook::DeadTokensError*>(&e)) throw *dead;
  if (const auto* partial = dynamic_cast<const webhook::PartialPushError*>(&e)) throw *partial;
  if (const auto* joined = dynamic_cast<const JoinedError*>(&e)) throw *joined;
  throw e;
}

// Keeps the devices whose token also appears in project, in their original order; duplicates in
// devices are kept.
std::vector<control::PushDevice> withinProject(const std::vector<control::PushDevice>& devices,
                                               const std::vector<control::PushDevice>& project) {
  std::set<std::string> keep;
  for (const control::PushDevice& d : project) keep.insert(d.Token);
  std::vector<control::PushDevice> out;
  for (const control::PushDevice& d : devices) {
    if (keep.contains(d.Token)) out.push_back(d);
  }
  return out;
}

}  // namespace

// Only these two platform strings go to APNs; Tally::record files every other platform under fcm.
bool isApplePlatform(std::string_view platform) { return platform == "ios" || platform == "macos"; }

// try_emplace keeps the first error per transport, so a later failure never replaces it.
void Tally::transportFailed(const std::string& transport, const base::Error& err) {
  std::lock_guard lock(mu_);
  first_err_.try_emplace(transport, err);
}

// Sorts one device's result. Success counts a delivery and marks it reached; errUnregisteredDevice
// adds the token to dead_ and marks it gone without recording an error; any other failure is gone
// when it is a non-transient DeviceReplyError and retry otherwise, and the first such error per
// transport is kept, wrapped with the platform.
void Tally::record(const control::PushDevice& device, const base::Error* err) {
  const std::string transport = isApplePlatform(device.Platform) ? "apns" : "fcm";
  std::lock_guard lock(mu_);
  if (!err) {
    ++delivered_[transport];
    outcomes_[device.Token] = DeviceOutcome::kReached;
    return;
  }
  if (err->Is(errUnregisteredDevice)) {
    dead_.push_back(device.Token);
    outcomes_[device.Token] = DeviceOutcome::kGone;
    return;
  }
  // Only a service's refusal for good is final; a failure without an answer
  // (a timeout, a reset) may pass like a 5xx.
  const auto* refused = err->As<DeviceReplyError>();
  outcomes_[device.Token] = refused != nullptr && !refused->Transient() ? DeviceOutcome::kGone : DeviceOutcome::kRetry;
  if (!first_err_.contains(transport)) first_err_.emplace(transport, base::Wrapf(*err, "{} push", device.Platform));
}

// A skipped device is marked gone and adds neither an error nor a delivery.
void Tally::skipped(const control::PushDevice& device) {
  std::lock_guard lock(mu_);
  outcomes_[device.Token] = DeviceOutcome::kGone;
}

// One entry per given device in the given order; a device with no recorded outcome is reported as
// retry.
std::vector<DevicePush> Tally::Outcomes(const std::vector<control::PushDevice>& devices) const {
  std::lock_guard lock(mu_);
  std::vector<DevicePush> out;
  for (const control::PushDevice& d : devices) {
    auto it = outcomes_.find(d.Token);
    out.push_back({d.Token, it == outcomes_.end() ? DeviceOutcome::kRetry : it->second});
  }
  return out;
}

// Zero for a transport that never delivered.
std::int64_t Tally::Delivered(const std::string& transport) const {
  std::lock_guard lock(mu_);
  auto it = delivered_.find(transport);
  return it == delivered_.end() ? 0 : it->second;
}

// Joins the first error of each transport, apns before fcm. When every transport with an error
// also delivered at least once, the join becomes a PartialPushError; if apns failed with no
// deliveries, the error stays plain even when fcm delivered. Dead tokens then wrap whatever is
// left in a DeadTokensError; with no error and no dead tokens the result is null.
std::shared_ptr<const base::Error> Tally::result() const {
  std::lock_guard lock(mu_);
  std::shared_ptr<const base::Error> residual;
  bool every_failing_delivered = true;
  for (const char* transport : {"apns", "fcm"}) {
    auto it = first_err_.find(transport);
    if (it == first_err_.end()) continue;
    residual = residual ? std::make_shared<JoinedError>(*residual, it->second) : it->second.Clone();
    auto d = delivered_.find(transport);
    if (d == delivered_.end() || d->second == 0) every_failing_delivered = false;
  }
  // A transport that reached nobody (a credential fault, an outage) is not
  // a partial push, even when the other one delivered.
  if (residual && every_failing_delivered) residual = std::make_shared<webhook::PartialPushError>(*residual);
  if (!dead_.empty()) {
    return std::make_shared<webhook::DeadTokensError>(dead_, residual.get());
  }
  return residual;
}

// Pushes every device once across up to kMaxParallelDevices threads, the caller's included, each
// taking the next index from a shared atomic counter. A device gets the critical note only when it
// opted into critical alerts and one exists. Each push failure, including a non-base exception, is
// caught and recorded in the tally instead of propagating.
void dispatchPush(const std::vector<control::PushDevice>& devices, const std::string& ordinary,
                  const std::optional<std::string>& critical, Tally& tally, const PushOneDevice& push) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // next++ hands out each index exactly once; a thread stops at the first index past the end.
    for (std::size_t i = next++; i < devices.size(); i = next++) {
      const control::PushDevice& d = devices[i];
      const std::string& note = d.CriticalAlerts && critical ? *critical : ordinary;
      // Kept whole: the tally tells a refusal for good by its type.
      std::shared_ptr<const base::Error> err;
      try {
        push(d, note);
      } catch (const base::Error& e) {
        err = e.Clone();
      } catch (...) {
        err = base::FromCurrentException().Clone();
      }
      tally.record(d, err.get());
    }
  };
  {
    std::vector<std::jthread> workers;
    // Example: three devices give n=3, so two jthreads plus the caller; one device starts no
    // thread, and zero devices leave the caller's loop at once.
    const std::size_t n = std::min(devices.size(), kMaxParallelDevices);
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }  // joined: no task outlives the delivery
}

// An FCM credential that fails to parse is kept in fcm_credential_err rather than thrown, so
// construction succeeds and PushCredentialFault can report it.
Pusher::Impl::Impl(Options o) : options(std::move(o)) {
  if (fcm_configured()) {
    try {
      fcm_credential = parseFCMCredential(options.fcm_config.ServiceAccountJSON);
    } catch (const base::Error& e) {
      fcm_credential_err = e;
    }
  }
}

// An undecodable payload reaches the whole tenant. A resolved-alerts event reaches its page
// accounts, narrowed to the project's devices when the project has a list. An escalation with page
// accounts reaches those accounts. Anything else reaches the project's devices when there is a
// list, else the tenant's.
std::vector<control::PushDevice> Pusher::Impl::pushDevices(std::string_view tenant_id,
                                                           std::string_view payload) const {
  PushRecipients& r = *options.recipients;
  const std::string tenant(tenant_id);
  std::optional<store::WebhookEvent> ev = store::DecodeWebhookEvent(payload);
  if (!ev) return r.TenantDeviceTokens(tenant);
  if (ev->Event == "incident.alerts_resolved") {
    std::vector<control::PushDevice> paged = r.PageAccountDeviceTokens(tenant, ev->PageAccounts);
    if (std::optional<std::vector<control::PushDevice>> project = r.ProjectDeviceTokens(tenant, ev->Project)) {
      return withinProject(paged, *project);
    }
    return paged;
  }
  if (ev->Event == "alert.escalated" && !ev->PageAccounts.empty()) {
    return r.PageAccountDeviceTokens(tenant, ev->PageAccounts);
  }
  if (std::optional<std::vector<control::PushDevice>> project = r.ProjectDeviceTokens(tenant, ev->Project)) {
    return *project;
  }
  return r.TenantDeviceTokens(tenant);
}

void Pusher::Impl::sendPush(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
                            const store::DueDelivery& d) const {
  // Throws when neither transport is configured; otherwise fans out and rethrows any failure with
  // its derived type kept.
  if (!apns_configured() && !fcm_configured()) throw ErrPushNotConfigured;
  const PushReport out = fanOut(ctx, tenant_id, now, d.Event, d.Payload, pushDevices(tenant_id, d.Payload));
  if (out.failure) rethrowTyped(*out.failure);
}

// Returns per-device outcomes and one failure instead of throwing for delivery problems. The APNs
// plan is taken once, so every Apple device here shares one provider token. Devices are split by
// platform and transport availability, and any device no configured transport takes is counted and
// marked gone.
PushReport Pusher::Impl::fanOut(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
                                std::string_view event, std::string_view payload,
                                const std::vector<control::PushDevice>& devices) const {
  PushReport out;
  if (!apns_configured() && !fcm_configured()) {
    out.failure = ErrPushNotConfigured.Clone();
    return out;
  }
  const std::optional<APNSPlan> apns = apnsPlanFor(now);
  // With no devices, an APNs credential fault is still returned so it is not hidden; otherwise the
  // empty push is only counted.
  if (devices.empty()) {
    base::Log("push for tenant {} reached no registered device ({})", tenant_id, event);
    if (apns && apns->err) {
      out.failure = apns->err->Clone();
    } else {
      pushNoDevices().Inc();
    }
    return out;
  }

  const Notes notes = apnsBodies(payload, tenant_id);
  Tally tally;
  std::vector<control::PushDevice> apple, android;
  std::map<std::string, std::int64_t> skipped;
  for (const control::PushDevice& dev : devices) {
    // An Apple device needs a plan; a plan holding an error still takes its devices, and
    // deliverAPNS then fails the whole transport.
    if (isApplePlatform(dev.Platform) && apns) {
      apple.push_back(dev);
    } else if (dev.Platform == "android" && fcm_configured()) {
      android.push_back(dev);
    } else {
      ++skipped[dev.Platform];
      tally.skipped(dev);
    }
  }

  {
    // APNs runs on its own thread while FCM runs on this one; the jthread joins at the end of the
    // block, before the tally is read. Exceptions from either side become transport failures
    // instead of escaping.
    std::jthread apns_task([&] {
      try {
        if (apns) deliverAPNS(ctx, *apns, apple, tally, notes);
      } catch (...) {
        base::Error e = base::FromCurrentException();
        base::Log("apns fan-out: {}", e.Message());
        tally.transportFailed("apns", e);
      }
    });
    try {
      deliverFCM(ctx, payload, tenant_id, now, android, tally);
    } catch (...) {
      base::Error e = base::FromCurrentException();
      base::Log("fcm fan-out: {}", e.Message());
      tally.transportFailed("fcm", e);
    }
  }
  if (!skipped.empty()) {
    base::Log("webhook: push recipients skipped (transport unconfigured or unknown): {}", skippedText(skipped));
  }
  if (apns && apns->err) base::Log("webhook: APNs credential failed: {}", apns->err->Message());

  out.devices = tally.Outcomes(devices);
  out.failure = tally.result();
  // Devices were there to reach and none was: the alert reached nobody, which
  // must not pass for delivered. Dead tokens are not devices to reach.
  const webhook::DeadTokensError* dead = out.failure ? out.failure->As<webhook::DeadTokensError>() : nullptr;
  // Example: three devices, one dead, none delivered: 0 deliveries and 3 > 1, so the error reports
  // none of 2 devices and keeps the dead list around it.
  const bool clean = !out.failure || (dead != nullptr && dead->Inner() == nullptr);
  const std::size_t dead_count = dead != nullptr ? dead->Tokens().size() : 0;
  if (clean && tally.Delivered("apns") + tally.Delivered("fcm") == 0 && devices.size() > dead_count) {
    base::Error none = base::Errorf("webhook: push reached none of {} device(s); skipped {}",
                                    devices.size() - dead_count, skippedText(skipped));
    if (dead != nullptr) {
      out.failure = std::make_shared<webhook::DeadTokensError>(dead->Tokens(), &none);
    } else {
      out.failure = none.Clone();
    }
  }
  return out;
}

Pusher::Pusher(Options options) {
  // The push paths dereference options.recipients without checking, so a null registry is refused
  // here.
  if (options.recipients == nullptr) throw base::Error("push: no recipient registry");
  impl_ = std::make_unique<Impl>(std::move(options));
}

Pusher::~Pusher() = default;

// Checks the two option flags directly, not whether a credential parsed.
bool Pusher::Enabled() const { return impl_->options.apns || impl_->options.fcm; }

void Pusher::Send(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
                  const store::DueDelivery& delivery) const {
  impl_->sendPush(ctx, tenant_id, now, delivery);
}

void Pusher::RemoveDeadDevices(const std::vector<std::string>& tokens) const {
  impl_->options.recipients->RemoveDeadDevices(tokens);
}

// Pushes to the given accounts' devices minus tokens in skip, prunes any dead tokens from the
// registry and returns only what remains of the failure. Registry and fan-out errors are returned
// in the report, not thrown.
PushReport Pusher::PushTo(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
                          std::string_view payload, const std::vector<std::string>& account_ids,
                          const std::set<std::string>& skip) const {
  PushReport report;
  try {
    std::vector<control::PushDevice> due;
    const std::vector<control::PushDevice> all =
        impl_->options.recipients->PageAccountDeviceTokens(std::string(tenant_id), account_ids);
    for (const control::PushDevice& d : all) {
      if (!skip.contains(d.Token)) due.push_back(d);
    }
    // Every device was settled by an earlier try: nothing is owed.
    if (!all.empty() && due.empty()) return report;
    // Accounts with no devices at all still go through fanOut, which logs and counts the empty
    // push; an undecodable payload is logged under the event name alert.
    const std::optional<store::WebhookEvent> ev = store::DecodeWebhookEvent(payload);
    report = impl_->fanOut(ctx, tenant_id, now, ev ? std::string_view(ev->Event) : std::string_view("alert"),
                           payload, due);
  } catch (const base::Error& e) {
    report.failure = e.Clone();
    return report;
  }
  const webhook::DeadTokensError* dead = report.failure ? report.failure->As<webhook::DeadTokensError>() : nullptr;
  if (dead == nullptr) return report;
  try {
    RemoveDeadDevices(dead->Tokens());
  } catch (const base::Error& e) {
    // A failed prune becomes the report's failure in place of any inner error.
    report.failure = base::Wrap(e, "webhook: prune dead tokens").Clone();
    return report;
  }
  // Once pruned, dead tokens are no longer a failure; only the error they wrapped remains, or
  // none.
  report.failure = dead->Inner() != nullptr ? dead->Inner()->Clone() : nullptr;
  return report;
}

// Reports credential problems without sending: the APNs signing error at now, which may mint or
// reuse the cached token, and the stored FCM parse error, joined when both exist.
std::optional<base::Error> Pusher::PushCredentialFault(std::int64_t now) const {
  std::optional<base::Error> apns;
  if (std::optional<APNSPlan> plan = impl_->apnsPlanFor(now)) apns = plan->err;
  const std::optional<base::Error>& fcm = impl_->fcm_credential_err;
  if (apns && fcm) return JoinedError(*apns, *fcm);
  return apns ? apns : fcm;
}

// Each ControlRecipients method passes its arguments straight to the same-named call on c_ and
// returns its result.
std::vector<control::PushDevice> ControlRecipients::PageAccountDeviceTokens(
    const std::string& tenant_id, const std::vector<std::string>& account_ids) {
  return c_.PageAccountDeviceTokens(tenant_id, account_ids);
}

void ControlRecipients::RemoveDeadDevices(const std::vector<std::string>& tokens) { c_.RemoveDeadDevices(tokens); }

std::vector<control::PushDevice> ControlRecipients::TenantDeviceTokens(const std::string& tenant_id) {
  return c_.TenantDeviceTokens(tenant_id);
}

std::optional<std::vector<control::PushDevice>> ControlRecipients::ProjectDeviceTokens(const std::string& tenant_id,
                                                                                       const std::string& project) {
  return c_.ProjectDeviceTokens(tenant_id, project);
}

}  // namespace vn::push
