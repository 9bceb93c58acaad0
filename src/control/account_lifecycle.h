// The records and fixed errors of an account's life beyond its credentials:
// sign-up with e-mail verification, e-mail change verification, password
// recovery and account deletion. The operations are methods of Control
// (control.h); this system sends no mail, so every token is handed back to
// the caller, who delivers it (or logs it for the operator).
//
//   SignupRequest req = control.RequestSignup(email, password, now);   // req.Token to the address
//   Account a = control.VerifySignup(token, password, now);
//   AccountDeletion plan = control.PlanAccountDeletion(account_id);    // dry run
//   AccountDeletion done = DeleteAccountAndDropStores(control, manager, account_id, now);
//
// Thread-safety: plain values and immutable errors; DeleteAccountAndDropStores
// is as safe as the Control and Manager it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/identity.h"

namespace vn::control {

class Control;
class Manager;

// Life of a sign-up or e-mail change verification token: 24 hours.
inline constexpr std::int64_t kVerificationTokenLife = 86400;
// Life of a password reset token: 1 hour.
inline constexpr std::int64_t kResetTokenLife = 3600;

// The outcome of a sign-up request.
struct SignupRequest {
  std::string Email;  // normalised
  std::string Token;  // "vnv_<48 hex>"; empty when none was issued
  // The account that already holds the address (then no token was issued).
  std::optional<control::Account> Existing;
};

// The outcome of an e-mail change (or re-verification) request.
struct EmailChangeRequest {
  std::string NewEmail;  // normalised
  std::string Token;     // "vne_<48 hex>"; empty when none was issued
  bool operator==(const EmailChangeRequest&) const = default;
};

// The outcome of a password reset request: both empty for an unknown
// address, so the caller answers every request alike.
struct PasswordResetRequest {
  std::string Token;  // "vnr_<48 hex>"
  std::optional<control::Account> Account;
};

// What an account deletion erased and kept (or, in a dry run, would).
struct AccountDeletion {
  std::vector<std::string> Erased;    // tenants the account alone belonged to
  std::vector<std::string> Retained;  // tenants that stay, without the account
  bool operator==(const AccountDeletion&) const = default;
};

// "control: email address not yet verified": a login with the right
// password for an address that only has a pending sign-up.
extern const base::Error ErrEmailUnverified;
// "control: invalid or expired signup token".
extern const base::Error ErrInvalidSignupToken;
// "control: invalid or expired email change token".
extern const base::Error ErrInvalidEmailChangeToken;
// "control: invalid or expired reset token".
extern const base::Error ErrInvalidResetToken;

// Every attempt of an account deletion found the account in a tenant it had
// not locked: "control: DeleteAccount did not converge: <account> after 3
// attempts: <last attempt's error>". Both errors stay in the chain:
// Is(errDeleteAccountNotConverged) holds, and so does Is() of the last
// attempt's error (the lock-set-stale error), which Last() also gives.
class DeleteAccountNotConvergedError : public base::Error {
 public:
  DeleteAccountNotConvergedError(std::string account_id, int attempts, const base::Error& last);
  const std::string& AccountID() const { return account_id_; }
  int Attempts() const { return attempts_; }
  const base::Error& Last() const { return *Also(); }
  VN_ERROR_CLONE(DeleteAccountNotConvergedError)

 private:
  std::string account_id_;
  int attempts_;
};

// Control::DeleteAccount, then, once it has committed, the manager's Drop of
// every erased tenant's store. A failed drop is logged and left to the
// manager's own retries: the deletion stands. Throws what DeleteAccount
// throws (nothing is dropped then). `control` and `manager` must outlive
// the call.
AccountDeletion DeleteAccountAndDropStores(Control& control, Manager& manager, const std::string& account_id,
                                           std::int64_t now);

}  // namespace vn::control
