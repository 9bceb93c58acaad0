// The account routes: sign-up, login, logout, the caller's own record, the
// display name and changes of address and password. Every refusal of a
// credential attempt happens before a password is compared; every password
// check costs one bcrypt comparison, also for unknown addresses. These
// routes write no audit rows.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/control.h"
#include "control/identity.h"
#include "http/handler.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/account_internal.h"
#include "server/nul_values.h"
#include "server/account_json.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/tenant_gate.h"
#include "server/web_session.h"

namespace vn::server {
namespace {

using internal::Credentials;
using internal::kBadLogin;

struct ChangeEmailRequest {
  std::string email;  // not otherwise used: it need not be the account's address
  std::string current_password;
  std::string new_email;

  static const valid::Fields<ChangeEmailRequest>& Describe() {
    static const valid::Fields<ChangeEmailRequest> f{
        {&ChangeEmailRequest::email, "email", "required,max=320,email"},
        {&ChangeEmailRequest::current_password, "current_password", "required"},
        {&ChangeEmailRequest::new_email, "new_email", "required,max=320,email"},
    };
    return f;
  }
};

struct ChangePasswordRequest {
  std::string email;  // as in ChangeEmailRequest
  std::string current_password;
  std::string new_password;

  static const valid::Fields<ChangePasswordRequest>& Describe() {
    static const valid::Fields<ChangePasswordRequest> f{
        {&ChangePasswordRequest::email, "email", "required,max=320,email"},
        {&ChangePasswordRequest::current_password, "current_password", "required"},
        {&ChangePasswordRequest::new_password, "new_password", "required,bytelen=8-72"},
    };
    return f;
  }
};

struct UpdateProfileRequest {
  std::string display_name;  // the limit applies before trimming

  static const valid::Fields<UpdateProfileRequest>& Describe() {
    static const valid::Fields<UpdateProfileRequest> f{
        {&UpdateProfileRequest::display_name, "display_name", "max=80"}};
    return f;
  }
};

struct SessionAnswer {
  AccountJSON account;
  std::string token;

  static const valid::Fields<SessionAnswer>& Describe() {
    static const valid::Fields<SessionAnswer> f{{&SessionAnswer::account, "account"},
                                                {&SessionAnswer::token, "token"}};
    return f;
  }
};

struct ProfileAnswer {
  AccountJSON account;

  static const valid::Fields<ProfileAnswer>& Describe() {
    static const valid::Fields<ProfileAnswer> f{{&ProfileAnswer::account, "account"}};
    return f;
  }
};

void writeChanged(http::ResponseWriter& w) {
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"changed", base::JsonValue::Bool(true)}}));
}

}  // namespace

namespace internal {

std::string sessionToken(const http::Request& r) {
  if (const WebAuth* web = webAuthFromContext(r)) return web->token;
  return httpx::BearerToken(r).value_or("");
}

bool credentialsEmailOK(http::ResponseWriter& w, const std::string& email) {
  if (valid::Struct(EmailOnly{email}).empty()) return true;
  httpx::WriteError(w, 401, kBadLogin);
  return false;
}

std::optional<control::Account> authenticate(control::Control& control, const std::string& email,
                                             const std::string& password) {
  if (!valid::Struct(Credentials{email, password}).empty()) return std::nullopt;
  return control.Authenticate(email, password);
}

}  // namespace internal

void ServerInternal::answerWithSession(http::ResponseWriter& w, int status, const control::Account& account) {
  std::string token;
  try {
    token = control_.CreateSession(account.ID, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "create session", e);
  }
  httpx::WriteJSON(w, status, SessionAnswer{accountJSON(account), token});
}

void ServerInternal::handleSignup(http::ResponseWriter& w, http::Request& r) {
  Credentials body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (internal::refuseNUL(w, "password", body.password)) return;
  std::optional<control::Account> account = signupAccount(w, r, body.email, body.password);
  if (!account) return;
  answerWithSession(w, 201, *account);
}

std::optional<control::Account> ServerInternal::signupAccount(http::ResponseWriter& w, const http::Request& r,
                                                              const std::string& email, const std::string& password) {
  std::optional<ratelimit::CredentialClient> client = limits_.admitCredentialAttempt(w, r, clientIP_, true);
  if (!client) return std::nullopt;
  ratelimit::Wait charged = limits_.signupLimit.RetryAfter(limits_.EmailKey(email) + "|" + client->guess);
  if (!charged.allowed) {
    httpx::WriteThrottled(w, charged.wait);
    return std::nullopt;
  }
  // E-mail verification is off in this daemon (refuseUnlessVerifying), so
  // the account exists from this call on.
  try {
    return control_.CreateAccount(email, password, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrEmailTaken)) {
      httpx::WriteError(w, 409, "email already registered");
    } else if (e.Is(control::ErrEmptyEmail)) {
      httpx::WriteError(w, 400, "email is required");
    } else {
      internal::refuseStorageFailure(w, "create account", e);
    }
  }
  return std::nullopt;
}

void ServerInternal::handleLogin(http::ResponseWriter& w, http::Request& r) {
  Credentials body;
  if (httpx::DecodeJSONOnly(w, r, body)) return;
  std::optional<control::Account> account = loginAccount(w, r, body.email, body.password);
  if (!account) return;
  answerWithSession(w, 200, *account);
}

std::optional<control::Account> ServerInternal::loginAccount(http::ResponseWriter& w, const http::Request& r,
                                                             const std::string& email, const std::string& password) {
  // Not an address at all: no account can match, and no limiter is charged.
  if (!internal::credentialsEmailOK(w, email)) return std::nullopt;
  std::optional<ratelimit::CredentialClient> client = limits_.admitCredentialAttempt(w, r, clientIP_, true);
  if (!client) return std::nullopt;
  std::optional<ratelimit::Settle> settle = limits_.takeGuess(w, limits_.loginLimit, *client, email);
  if (!settle) return std::nullopt;

  // A password outside the field rules fails without a database read, and
  // still counts as a failed guess.
  std::optional<control::Account> account;
  try {
    account = internal::authenticate(control_, email, password);
  } catch (const base::Error& e) {
    // The guess was never judged: its tokens go back, as for a success.
    (*settle)(true);
    internal::refuseStorageFailure(w, "authenticate", e);
    return std::nullopt;
  }
  (*settle)(account.has_value());
  if (!account) {
    httpx::WriteError(w, 401, kBadLogin);
    return std::nullopt;
  }
  try {
    if (accountSuspended(account->ID)) {
      internal::refuseSuspended(w);
      return std::nullopt;
    }
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "load suspended accounts", e);
    return std::nullopt;
  }
  return account;
}

void ServerInternal::handleLogout(http::ResponseWriter& w, http::Request& r) {
  try {
    control_.DeleteSession(internal::sessionToken(r));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete session", e);
  }
  // A browser signed out through the API forgets its cookies too.
  if (webAuthFromContext(r) != nullptr) clearCookies(w);
  w.WriteHeader(204);
}

void ServerInternal::handleMe(http::ResponseWriter& w, http::Request& r) {
  control::Account account = httpx::AccountFromContext(r);
  std::vector<control::Membership> memberships;
  try {
    memberships = control_.Memberships(account.ID);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read memberships", e);
  }
  RoleNamer names(control_);
  httpx::WriteJSON(w, 200, MeAnswer{accountJSON(account), membershipsJSON(memberships, names)});
}

void ServerInternal::handleUpdateProfile(http::ResponseWriter& w, http::Request& r) {
  UpdateProfileRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  std::string name(base::TrimSpace(body.display_name));
  if (std::string problem = displayNameProblem(name); !problem.empty()) return httpx::WriteError(w, 400, problem);
  control::Account account = httpx::AccountFromContext(r);
  try {
    control_.SetDisplayName(account.ID, name);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "set display name", e);
  }
  account.DisplayName = name;
  httpx::WriteJSON(w, 200, ProfileAnswer{accountJSON(account)});
}

void ServerInternal::handleChangeEmail(http::ResponseWriter& w, http::Request& r) {
  ChangeEmailRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  const control::Account account = httpx::AccountFromContext(r);
  std::optional<ratelimit::Settle> settle = limits_.allowReverify(w, account.ID, internal::sessionToken(r));
  if (!settle) return;
  try {
    control_.ChangeEmail(account.ID, body.current_password, body.new_email);
    (*settle)(true);
  } catch (const base::Error& e) {
    (*settle)(!e.Is(control::ErrInvalidCredentials));
    if (e.Is(control::ErrInvalidCredentials)) return httpx::WriteError(w, 401, kBadLogin);
    if (e.Is(control::ErrEmailTaken)) return httpx::WriteError(w, 409, "email already registered");
    if (e.Is(control::ErrEmptyEmail)) return httpx::WriteError(w, 400, "email is required");
    return internal::refuseStorageFailure(w, "change email", e);
  }
  // The browser's token stood for the old credentials: it gets a new one.
  rotateWebSession(w, r);
  writeChanged(w);
}

void ServerInternal::handleChangePassword(http::ResponseWriter& w, http::Request& r) {
  ChangePasswordRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (internal::refuseNUL(w, "new_password", body.new_password)) return;
  const control::Account account = httpx::AccountFromContext(r);
  const std::string token = internal::sessionToken(r);
  std::optional<ratelimit::Settle> settle = limits_.allowReverify(w, account.ID, token);
  if (!settle) return;
  try {
    control_.ChangePassword(account.ID, body.current_password, body.new_password, token, base::UnixSeconds(now_()));
    (*settle)(true);
  } catch (const base::Error& e) {
    (*settle)(!e.Is(control::ErrInvalidCredentials));
    if (e.Is(control::ErrInvalidCredentials)) return httpx::WriteError(w, 401, kBadLogin);
    return internal::refuseStorageFailure(w, "change password", e);
  }
  rotateWebSession(w, r);
  writeChanged(w);
}

}  // namespace vn::server
