// The push device registry of the control plane: the phones and tablets
// that accounts register for push notes, one row per account and device
// token (at most kMaxDevicesPerAccount per account), and the recipient and
// count readers built on the tenant's memberships.
//
//   control.RegisterDevice(account_id, token, "ios", /*critical_alerts=*/true, now);
//   std::vector<PushDevice> to = control.TenantDeviceTokens(tenant_id);
//
// Within one tenant a token's platform is the greatest platform text among
// its member rows ("ios" over "android"), and it is critical only when every
// row of the token, whoever registered it, is a member's row that takes
// critical alerts: one non-member's row makes it ordinary.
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
