// The portal's account routes under /v1/web/: login, sign-up and its
// verification open a browser session with cookies instead of answering a
// bearer token; logout ends it; the session route tells the portal who is
// signed in. The public ones accept only requests from the portal's own
// origin, checked before the body is read or any limiter is charged.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/control.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "server/account_internal.h"
#include "server/nul_values.h"
#include "server/account_json.h"
#include "server/auth_internal.h"
#include "server/portal_front.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/tenant_gate.h"
#include "server/web_session.h"
#include "valid/record.h"

namespace vn::server {
namespace {

constexpr const char* kBadLogin = "invalid email or password";

struct WebCredentials {
  std::string email;
  std::string password;
  bool remember = false;  // keep the session across browser restarts

  static const valid::Fields<WebCredentials>& Describe() {
    static const valid::Fields<WebCredentials> f{
        {&WebCredentials::email, "email", "required,max=320,email"},
        {&WebCredentials::password, "password", "required,bytelen=8-72"},
        {&WebCredentials::remember, "remember"},
    };
    return f;
  }
};

void refuseNotCookie(http::ResponseWriter& w) { httpx::WriteError(w, 401, "missing or invalid session cookie"); }

}  // namespace

bool ServerInternal::webPreSession(http::ResponseWriter& w, const http::Request& r) {
  if (!portal_) {
    httpx::WriteError(w, 404, "not found");
    return false;
  }
  // Exactly the portal's origin: a sign-in form on any other page, or a
  // request whose browser sent no Origin, must not open a session.
  std::optional<std::string_view> origin = r.Header().Get("Origin");
  if (!origin || *origin != portal_->origin) {
    httpx::WriteError(w, 403, "csrf check failed");
    return false;
  }
  return true;
}

std::optional<std::vector<control::Membership>> ServerInternal::startWebSession(http::ResponseWriter& w,
                                                                                const http::Request& r, bool remember,
                                                                                const control::Account& account) {
  const std::int64_t now = base::UnixSeconds(now_());
  std::vector<control::Membership> memberships;
  try {
    memberships = control_.Memberships(account.ID);
    // The browser's earlier session ends, whoever it belonged to: one
    // browser holds one session.
    if (std::optional<std::string> earlier = webCookie(r)) {
      if (std::optional<control::WebSession> live = control_.WebSession(*earlier, now)) {
        control_.DeleteSessionHash(live->TokenHash);
      }
    }
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "start web session", e);
    return std::nullopt;
  }
  std::string token;
  try {
    token = control_.CreateWebSession(account.ID, remember, now);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "start web session", e);
    return std::nullopt;
  }
  setSessionCookies(w, token, remember);
  return memberships;
}

void ServerInternal::answerWebAccount(http::ResponseWriter& w, int status, const control::Account& account,
                                      const std::vector<control::Membership>& memberships) {
  RoleNamer names(control_);
  httpx::WriteJSON(w, status, MeAnswer{accountJSON(account), membershipsJSON(memberships, names)});
}

void ServerInternal::handleWebLogin(http::ResponseWriter& w, http::Request& r) {
  if (!webPreSession(w, r)) return;
  WebCredentials body;
  if (httpx::DecodeJSONOnly(w, r, body)) return;
  // Unlike the API's login, a body outside the field rules charges nothing:
  // the portal's own form never sends one.
  if (!valid::Struct(body).empty()) return httpx::WriteError(w, 401, kBadLogin);
  std::optional<control::Account> account = loginAccount(w, r, body.email, body.password);
  if (!account) return;
  std::optional<std::vector<control::Membership>> memberships = startWebSession(w, r, body.remember, *account);
  if (!memberships) return;
  answerWebAccount(w, 200, *account, *memberships);
}

void ServerInternal::handleWebSignup(http::ResponseWriter& w, http::Request& r) {
  if (!webPreSession(w, r)) return;
  WebCredentials body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (internal::refuseNUL(w, "password", body.password)) return;
  std::optional<control::Account> account = signupAccount(w, r, body.email, body.password);
  if (!account) return;
  std::optional<std::vector<control::Membership>> memberships = startWebSession(w, r, body.remember, *account);
  if (!memberships) return;
  answerWebAccount(w, 201, *account, *memberships);
}

void ServerInternal::handleWebSignupVerify(http::ResponseWriter& w, http::Request& r) {
  if (!webPreSession(w, r)) return;
  // Sign-up takes effect at once while verification is off, as it always is
  // in this daemon: there is never a token to verify.
  refuseUnlessVerifying(w);
}

void ServerInternal::handleWebLogout(http::ResponseWriter& w, http::Request& r) {
  const WebAuth* web = webAuthFromContext(r);
  if (web == nullptr) return refuseNotCookie(w);
  try {
    control_.DeleteSessionHash(web->session.TokenHash);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete web session", e);
  }
  clearCookies(w);
  w.WriteHeader(204);
}

void ServerInternal::handleWebSession(http::ResponseWriter& w, http::Request& r) {
  const WebAuth* web = webAuthFromContext(r);
  if (web == nullptr) return refuseNotCookie(w);
  std::vector<control::Membership> memberships;
  try {
    memberships = control_.Memberships(web->session.Account.ID);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read memberships", e);
  }
  // The portal reads the anti-forgery token from here after a reload.
  setXSRFCookie(w, web->session.TokenHash, web->session.Persistent);
  answerWebAccount(w, 200, web->session.Account, memberships);
}

}  // namespace vn::server
