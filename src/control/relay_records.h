// The hosted side of the relay in the control plane: relay keys (a hosted
// tenant's relay secrets under public "rk_" identifiers), box pairings
// (which hosted account stands for which account of a box), the relay
// ledger (each relayed event taken once, and, while the box still retries
// one, what each of its pushes reached) and box activity (latest relay,
// latest heartbeat, reported version).
//
//   RelayKey key = control.MintRelayKey(tenant_id, now);
//   control.CreateBoxPairing(tenant_id, account_id, "box-account", now);
//   if (!control.RelayDeliveryTaken(tenant_id, alert_id, event, at)) {
//     ... push it ...
//     control.ClaimRelayDelivery(tenant_id, alert_id, event, at, now);
//   }
//
// Relay secrets are sealed at rest under the daemon's secret key when one is
// installed (Control::SetSecretKey), in the form a tenant store seals its
// secrets in; a secret stored unsealed (before a key, or by an older build)
// is read as it is.
//
// Thread-safety: the operations are methods of Control (control.h) and
// share its rules. Rotation locks the tenant's row; concurrent claims of
// one event are decided by the ledger's primary key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::control {

// "control: box account is already paired to a different account".
extern const base::Error ErrBoxAccountClaimed;

struct RelayKey {
  std::string ID;      // "rk_" and 16 lowercase hex characters
  std::string TenantID;
  std::string Secret;  // 48 lowercase hex characters
  std::int64_t CreatedAt = 0;
  std::optional<std::int64_t> RevokedAt;
  bool operator==(const RelayKey&) const = default;
};

struct BoxPairing {
  std::string TenantID;
  std::string AccountID;     // the hosted account
  std::string BoxAccountID;  // the account's identifier on the box
  std::int64_t CreatedAt = 0;  // the latest (re)pairing
  std::optional<std::int64_t> RevokedAt;
  bool operator==(const BoxPairing&) const = default;
};

// One device's standing in a relayed event that is not taken yet: the box
// retries the event, and each retry pushes only the devices not settled.
struct RelayDevicePush {
  std::string Token;
  std::int64_t Attempts = 0;  // pushes tried so far
  bool Settled = false;       // reached, or given up: never pushed again for the event
  bool operator==(const RelayDevicePush&) const = default;
};

// A box's latest activity; times are 0 when never stamped.
struct BoxActivityRecord {
  std::int64_t LastRelayAt = 0;
  std::int64_t LastHeartbeatAt = 0;
  std::string Version;
  bool operator==(const BoxActivityRecord&) const = default;
};

}  // namespace vn::control
