// The account mail queue: where every one-time token that would be mailed to
// the owner of an address goes. This daemon has no mail sender, so a job is
// delivered by being logged at once: with the token in clear when token
// logging is on (the operator relays it by hand), without it otherwise.
//
//   logMailJob({MailKind::kPasswordReset, account, token, ""}, /*log_token=*/true);
//   // vigilnest: password reset requested for a@b.c (account 0123...): token=vnr_...
//
// The token appears in the log only in the three "token=" lines.
//
// Thread-safety: pure functions; each log line is written whole.
#pragma once

#include <string>

#include "control/identity.h"

namespace vn::server {

enum class MailKind {
  kPasswordReset = 0,       // the reset token, to the account's address
  kSignupVerification = 1,  // the sign-up token, to the sign-up address (no account yet)
  kSignupRegistered = 2,    // a sign-up for an address that has an account: no token
  kEmailChange = 3,         // the e-mail change token, to the new address
};

// One token to deliver.
struct MailJob {
  MailKind kind = MailKind::kPasswordReset;
  control::Account account;  // empty for a sign-up verification
  std::string token;         // empty for kSignupRegistered
  std::string to;            // the recipient when not the account's address; else empty
};

// Writes the job's log line; the token only when `log_token` is set. Never
// throws.
void logMailJob(const MailJob& job, bool log_token);

}  // namespace vn::server
