// The records and fixed errors of the control plane's identity layer:
// accounts, sessions, API keys, memberships and operator administration. The
// operations are methods of Control (control.h); this header only holds what
// they take and give back.
//
//   std::optional<Account> a = control.Authenticate(email, password);
//   catch (const base::Error& e) { if (e.Is(ErrEmailTaken)) ... }
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "control/permissions.h"

namespace vn::control {

// --- Accounts ----------------------------------------------------------------

// An account as every read answers it. The password hash never leaves the
// control plane.
struct Account {
  std::string ID;           // 24 lowercase hex characters
  std::string Email;        // normalised: trimmed, lower case
  std::string DisplayName;  // empty when never set
  std::int64_t CreatedAt = 0;  // Unix seconds
  bool operator==(const Account&) const = default;
};

// "control: email already registered".
extern const base::Error ErrEmailTaken;
// "control: email must not be empty".
extern const base::Error ErrEmptyEmail;
// "control: invalid credentials".
extern const base::Error ErrInvalidCredentials;

// --- Sessions ----------------------------------------------------------------

// A resolved portal (web) session.
struct WebSession {
  control::Account Account;
  std::string TokenHash;   // the stored digest of the session token
  bool Persistent = false;  // the browser asked to be remembered
  std::int64_t LastSeen = 0;   // last recorded activity, Unix seconds
  std::int64_t ExpiresAt = 0;  // absolute end, Unix seconds
  bool operator==(const WebSession&) const = default;
};

// A stored server secret is not 32 bytes of hex: "server secret \"<name>\"
// is malformed". Every use fails until the row is repaired.
class MalformedSecretError : public base::Error {
 public:
  explicit MalformedSecretError(std::string name);
  const std::string& Name() const { return name_; }
  VN_ERROR_CLONE(MalformedSecretError)

 private:
  std::string name_;
};

// --- API keys ----------------------------------------------------------------

// What a presented API key resolves to.
struct APIKeyIdentity {
  std::string KeyID;
  std::string AccountID;
  std::string TenantID;
  control::Role Role;  // the owner's current role in the tenant
  bool operator==(const APIKeyIdentity&) const = default;
};

// One key as listings show it (never the token).
struct APIKeyInfo {
  std::string ID;
  std::string AccountID;
  std::string TenantID;
  std::int64_t CreatedAt = 0;                // Unix seconds
  std::optional<std::int64_t> RevokedAt;     // absent while live
  bool operator==(const APIKeyInfo&) const = default;
};

// A freshly minted key: the token is shown this once and never again.
struct MintedAPIKey {
  std::string Token;  // "vnk_<tenant>_<48 hex>"
  std::string KeyID;  // 16 lowercase hex characters
};

// --- Memberships -------------------------------------------------------------

// One membership. Each read fills only the fields it names; the rest stay
// empty.
struct Membership {
  std::string AccountID;
  std::string AccountEmail;
  std::string AccountDisplayName;
  std::string TenantID;
  std::string TenantName;
  std::string TenantDataPlaneURL;  // empty unless the tenant is self-hosted
  control::Role Role;
  std::int64_t CreatedAt = 0;  // Unix seconds of the first insert
  bool operator==(const Membership&) const = default;
};

// What a member's removal cancelled.
struct MembershipRemoval {
  std::int64_t RevokedInvites = 0;
  std::int64_t RevokedPairings = 0;
  std::int64_t ExpiredPairingCodes = 0;  // the member's own codes plus the seat codes it created
  bool operator==(const MembershipRemoval&) const = default;
};

// "control: cannot remove the last owner of a tenant".
extern const base::Error ErrLastOwner;
// "control: unknown role".
extern const base::Error ErrInvalidRole;

// --- Operator administration -------------------------------------------------

// "control: owned-tenant cap must be 0..1000".
extern const base::Error ErrOwnedTenantCapRange;

// A row handle that is not 16 lowercase hex characters:
// "control: bad row handle \"<handle>\"".
class BadRowHandleError : public base::Error {
 public:
  explicit BadRowHandleError(std::string handle);
  const std::string& Handle() const { return handle_; }
  VN_ERROR_CLONE(BadRowHandleError)

 private:
  std::string handle_;
};

// A pending sign-up given a new verification token by the operator.
struct ReissuedSignup {
  std::string Email;
  std::string Token;  // "vnv_<48 hex>"; the old token no longer verifies
};

}  // namespace vn::control
