// The push device registry of the control plane: the phones and tablets
// that accounts register for push notes, one row per device token held by
// the account that registered it last (at most kMaxDevicesPerAccount per
// account), and the recipient and count readers built on the tenant's
// memberships.
//
//   control.RegisterDevice(account_id, token, "ios", /*critical_alerts=*/true, now);
//   std::vector<PushDevice> to = control.TenantDeviceTokens(tenant_id);
//
// A phone is signed in to one account at a time, so a token belongs to one
// account: registering it from another account moves it there. Its platform
// and critical flag are its holder's, and it reaches only the events of the
// tenants its holder is a member of.
//
// Thread-safety: the operations are methods of Control (control.h) and
// share its rules; registration locks the account's row.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vn::control {

// "control: device limit exceeded": a new token for an account that holds
// kMaxDevicesPerAccount already.
extern const base::Error ErrDeviceLimit;

inline constexpr std::int64_t kMaxDevicesPerAccount = 20;

// One registered device of an account.
struct Device {
  std::string Token;
  std::string Platform;
  std::int64_t CreatedAt = 0;   // first registration, Unix seconds
  std::int64_t LastSeenAt = 0;  // latest registration, Unix seconds
  bool CriticalAlerts = false;
  bool operator==(const Device&) const = default;
};

}  // namespace vn::control
