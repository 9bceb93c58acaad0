// The seam between the sender and the mobile push fan-out: the channel that
// a sender built with push settings runs for integration type "apns", and
// the two results of that channel that are not plain failures.
//
//   SenderOptions o{.push = &fan_out};   // fan_out outlives the sender
//   try { sender.Send(ctx, tenant, now, due); } catch (const base::Error& e) { failure = e; }
//   failure = sender.SettleDeadTokens(failure);   // prunes dead device tokens
//   if (failure && failure->As<PartialPushError>()) ... retry, endpoint healthy
//
// Thread-safety: the error types are immutable; a PushChannel is called
// from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/endpoints.h"

namespace vn::webhook {

// Device tokens that a push service declared dead, and what else went
// wrong (Inner(), null when nothing did). Text: "webhook: N unregistered
// device token(s)" and, with an inner error, ": " and its text.
class DeadTokensError : public base::Error {
 public:
  // `inner` (may be null) is copied with its type.
  DeadTokensError(std::vector<std::string> tokens, const base::Error* inner);
  const std::vector<std::string>& Tokens() const { return tokens_; }
  // The error the delivery has once the tokens are gone; null for none.
  const base::Error* Inner() const { return Cause(); }
  VN_ERROR_CLONE(DeadTokensError)

 private:
  std::vector<std::string> tokens_;
};

// Some devices were reached and some failed: "webhook: push partial
// fan-out failure: <inner>". Retried without charging the endpoint.
class PartialPushError : public base::Error {
 public:
  explicit PartialPushError(const base::Error& inner);
  VN_ERROR_CLONE(PartialPushError)
};

// The push fan-out as the sender sees it (implemented in src/push).
class PushChannel {
 public:
  virtual ~PushChannel() = default;
  // One "apns" delivery. Throws its failure (a DeadTokensError or
  // PartialPushError among them); returns for delivered.
  virtual void Send(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
                    const store::DueDelivery& delivery) const = 0;
  // Deletes every registration of each token. Throws a storage error.
  virtual void RemoveDeadDevices(const std::vector<std::string>& tokens) const = 0;
  // The credential faults that make pushes fail whatever the devices (an
  // unusable key), for the integration test send; nullopt when none.
  virtual std::optional<base::Error> PushCredentialFault(std::int64_t) const { return std::nullopt; }
};

}  // namespace vn::webhook
