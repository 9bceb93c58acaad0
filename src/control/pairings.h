// Box pairing records of the control plane: account codes and seat codes,
// their one-shot receipts, the origin of keys minted by pairing, and the
// tenant's hosted counterpart. Codes and receipts are 48 lowercase hex
// characters, handed out once and stored only as their SHA-256.
//
//   std::string code = control.CreatePairing(tenant_id, account_id, now);
//   PairingRedemption got = control.RedeemPairingWithKey(code, {}, std::nullopt, now);
//   // got.Key.Token is the new API key, got.Receipt the one-shot receipt
//
// Thread-safety: the operations are methods of Control (control.h) and
// share its rules.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "control/identity.h"
#include "control/roles.h"

namespace vn::control {

// "control: pairing code lifetime is capped at 7 days".
extern const base::Error ErrPairingTTLTooLong;
// "control: pairing code already redeemed": a spent code or receipt.
extern const base::Error ErrPairingConsumed;
// "control: pairing code expired": at or after its expiry second.
extern const base::Error ErrPairingExpired;
// "control: this code needs an email and password": a seat code presented
// without both.
extern const base::Error ErrSeatCredentialsRequired;
// "control: this code was issued for a different email".
extern const base::Error ErrSeatBoundToAnotherEmail;

// An account code lives this long; a seat code by default.
inline constexpr std::int64_t kPairingCodeLife = 3600;
// The longest a seat code may live.
inline constexpr std::int64_t kMaxSeatCodeLife = 7 * 86400;
// A receipt lives this long after the redemption.
inline constexpr std::int64_t kPairingReceiptLife = 600;

// A redeemed code (or receipt) as the caller sees it.
struct Pairing {
  std::string TenantID;
  std::string AccountID;    // the paired account; empty for a seat code not yet redeemed
  std::string BoundEmail;   // empty when the code is not bound to an address
  control::Role GrantRole;  // empty for an account code; a seat code's empty role means "member"
  std::int64_t ExpiresAt = 0;  // the code's expiry (for a receipt: the receipt's)
  bool IsSeat() const { return AccountID.empty(); }
  bool operator==(const Pairing&) const = default;
};

// What the redeemer of a seat code presents.
struct SeatCredentials {
  std::string Email;
  std::string Password;
};

// The matching tenant on the hosted service and this box's public URL.
struct HostedCounterpart {
  std::string TenantID;
  std::string BoxURL;
  bool operator==(const HostedCounterpart&) const = default;
};

// One successful redemption: the pairing, its receipt, and the API key
// minted for the paired account in the same transaction.
struct PairingRedemption {
  control::Pairing Pairing;
  std::string Receipt;  // 48 hex characters, valid kPairingReceiptLife seconds
  MintedAPIKey Key;
  // The key carries the origin "pairing": an account code, or a seat code
  // whose redemption created the account.
  bool PairingOrigin = false;
};

}  // namespace vn::control
