// Password recovery (a reset request and the reset itself) and the e-mail
// verification routes, which answer 404 while verification is off, as it
// always is in this daemon. A reset request never tells whether the address
// is registered or whether its mail budget is spent.
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "control/account_lifecycle.h"
#include "control/control.h"
#include "http/request.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/account_internal.h"
#include "server/nul_values.h"
#include "server/auth_internal.h"
#include "server/mail_queue.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

struct ResetRequestRequest {
  std::string email;

  static const valid::Fields<ResetRequestRequest>& Describe() {
    static const valid::Fields<ResetRequestRequest> f{
        {&ResetRequestRequest::email, "email", "required,max=320,email"}};
    return f;
  }
};

struct ResetPasswordRequest {
  std::string token;
  std::string new_password;

  static const valid::Fields<ResetPasswordRequest>& Describe() {
    static const valid::Fields<ResetPasswordRequest> f{
        {&ResetPasswordRequest::token, "token", "required,max=256"},
        {&ResetPasswordRequest::new_password, "new_password", "required,bytelen=8-72"},
    };
    return f;
  }
};

}  // namespace

bool ServerInternal::refuseUnlessVerifying(http::ResponseWriter& w) const {
  if (emailVerification_) return false;
  httpx::WriteError(w, 404, "email verification is not enabled");
  return true;
}

void ServerInternal::handleSignupVerify(http::ResponseWriter& w, http::Request&) {
  // Sign-up takes effect at once while verification is off, so there is
  // never a token to verify: answered before the body is read.
  refuseUnlessVerifying(w);
}

void ServerInternal::handleEmailChangeVerify(http::ResponseWriter& w, http::Request&) {
  // As sign-up verification: an e-mail change takes effect at once.
  refuseUnlessVerifying(w);
}

void ServerInternal::handleRequestPasswordReset(http::ResponseWriter& w, http::Request& r) {
  ResetRequestRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // The network ceiling counts failed guesses; a reset request guesses
  // nothing, so only the client's own budget applies.
  std::optional<ratelimit::CredentialClient> client = limits_.admitCredentialAttempt(w, r, clientIP_, false);
  if (!client) return;
  const std::string email_key = limits_.EmailKey(body.email);
  ratelimit::Wait charged = limits_.resetRequestLimit.RetryAfter(email_key + "|" + client->guess);
  if (!charged.allowed) return httpx::WriteThrottled(w, charged.wait);

  // A spent mail budget is not told either: the answer below is the same.
  if (limits_.resetMailLimit.Allow(email_key)) {
    control::PasswordResetRequest minted;
    try {
      minted = control_.RequestPasswordReset(body.email, base::UnixSeconds(now_()));
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "request password reset", e);
    }
    if (!minted.Token.empty() && minted.Account) {
      logMailJob({MailKind::kPasswordReset, *minted.Account, minted.Token, ""}, LogTokens());
    }
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"requested", base::JsonValue::Bool(true)}}));
}

void ServerInternal::handleResetPassword(http::ResponseWriter& w, http::Request& r) {
  ResetPasswordRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (internal::refuseNUL(w, "new_password", body.new_password)) return;
  // The token is used exactly as given: one with surrounding spaces is not
  // the token that was handed out.
  try {
    control_.ResetPassword(body.token, body.new_password, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrInvalidResetToken)) return httpx::WriteError(w, 400, "invalid or expired token");
    return internal::refuseStorageFailure(w, "reset password", e);
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"reset", base::JsonValue::Bool(true)}}));
}

}  // namespace vn::server
