// Portal sessions: the session cookie as a credential. A browser sends its
// cookies by itself, also on requests other sites make it send, so every
// unsafe cookie request must carry the anti-forgery token and the portal's
// exact origin; and the cookie counts only on the portal's host and only
// when no Authorization header speaks for the request instead.
#include "server/web_session.h"

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/values.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/cookies.h"
#include "server/csrf.h"
#include "server/portal_front.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

// Seconds a remembered session's cookies are kept by the browser: its idle
// life, renewed as it is used.
constexpr std::int64_t kPersistentCookieAge = 7 * 86400;

const http::Key<WebAuth> kWebAuthKey("server.web_auth");

bool clearsOnRefusal(const std::string& path) { return path == "/v1/web/logout" || path == "/v1/web/session"; }

}  // namespace

const WebAuth* webAuthFromContext(const http::Request& r) { return r.Value(kWebAuthKey); }

void setWebAuth(http::Request& r, WebAuth auth) { r.SetValue(kWebAuthKey, std::move(auth)); }

std::string hashSessionToken(std::string_view token) { return base::Sha256Hex(token); }

std::optional<std::string> ServerInternal::webCookie(const http::Request& r) const {
  if (!portal_) return std::nullopt;
  std::optional<std::string_view> authorization = r.Header().Get("Authorization");
  if (authorization && !authorization->empty()) return std::nullopt;
  if (!onHost(r)) return std::nullopt;
  std::optional<std::string> value = requestCookie(r, portal_->sessionCookie);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool ServerInternal::portalJudges(http::ResponseWriter& w, http::Request& r, const http::Handler& next,
                                  PortalForm form) {
  std::optional<std::string> token = webCookie(r);
  if (!token) return false;
  if (form == PortalForm::kData) {
    webDataAuth(w, r, *token, next);
  } else {
    webSessionAuth(w, r, *token, next);
  }
  return true;
}

bool ServerInternal::authenticateWeb(http::ResponseWriter& w, http::Request& r, const std::string& token) {
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<control::WebSession> session;
  try {
    session = control_.WebSession(token, now);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "web session", e);
    return false;
  }
  if (!session) {
    // The routes a signed-out portal calls to learn its state also tell the
    // browser to forget the dead cookies.
    if (clearsOnRefusal(r.Path())) clearCookies(w);
    httpx::WriteError(w, 401, "invalid or expired session");
    return false;
  }
  if (!csrfOK(r, portal_->xsrfKey, session->TokenHash, portal_->origin)) {
    httpx::WriteError(w, 403, "csrf check failed");
    return false;
  }
  try {
    if (accountSuspended(session->Account.ID)) {
      internal::refuseSuspended(w);
      return false;
    }
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "load suspended accounts", e);
    return false;
  }
  // The read above tells whether a touch could write at all: most requests
  // of a busy session skip the write statement.
  if (control::Control::WebTouchDue(*session, now)) {
    bool touched = false;
    try {
      touched = control_.TouchWebSession(session->TokenHash, now);
    } catch (const base::Error& e) {
      // The session was just read live; serving the request is better than
      // refusing it for a missed activity mark.
      base::Log("web session touch failed: {}", e.what());
    }
    if (touched && session->Persistent) setSessionCookies(w, token, true);
  }
  compat::recordAppRelease(versions_, r, session->Account.ID);
  httpx::WithAccount(r, session->Account);
  setWebAuth(r, WebAuth{std::move(*session), token});
  return true;
}

void ServerInternal::webSessionAuth(http::ResponseWriter& w, http::Request& r, const std::string& token,
                                    const http::Handler& next) {
  if (!authenticateWeb(w, r, token)) return;
  next(w, r);
}

void ServerInternal::webDataAuth(http::ResponseWriter& w, http::Request& r, const std::string& token,
                                 const http::Handler& next) {
  if (!authenticateWeb(w, r, token)) return;
  std::string tenant_id(r.Header().Get("X-Vigilnest-Tenant").value_or(""));
  if (tenant_id.empty()) return httpx::WriteError(w, 400, "X-Vigilnest-Tenant required");
  const std::string account_id = httpx::AccountFromContext(r).ID;
  std::optional<control::Membership> membership;
  try {
    membership = control_.Membership(account_id, tenant_id);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "web session membership", e);
  }
  if (!membership) return httpx::WriteError(w, 403, "not a member of this tenant");
  auto own_box = [](http::ResponseWriter& out) {
    httpx::WriteError(out, 409, "this team's data lives on its own box");
  };
  if (!membership->TenantDataPlaneURL.empty()) return own_box(w);
  TenantGrant grant;
  try {
    grant = TenantGrant{account_id,   tenant_id, membership->Role, std::nullopt, control_.ProjectAccess(account_id, tenant_id),
                        control_.TenantRoles(tenant_id)};
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "web session grant", e);
  }
  enterTenantPlane(w, r, std::move(grant), own_box, next);
}

bool ServerInternal::enterWebPark(http::ResponseWriter& w, const http::Request& r, std::string* digest) {
  digest->clear();
  const WebAuth* web = webAuthFromContext(r);
  if (web == nullptr || !portal_) return true;
  if (!portal_->parks.enter(web->session.TokenHash)) {
    httpx::WriteError(w, 429, "too many long-polls open for this session");
    return false;
  }
  *digest = web->session.TokenHash;
  return true;
}

void ServerInternal::leaveWebPark(const std::string& digest) {
  if (digest.empty() || !portal_) return;
  portal_->parks.leave(digest);
}

bool ServerInternal::recheckWebAfterPark(http::ResponseWriter& w, http::Request& r) {
  const WebAuth* web = webAuthFromContext(r);
  if (web == nullptr) return true;
  // Whatever the handler set before the park (a renewed cookie) must not
  // reach a browser whose session has just been refused.
  auto refuse = [&w](int status, std::string_view message) {
    dropSetCookies(w.Header());
    httpx::WriteError(w, status, message);
    return false;
  };
  std::optional<control::WebSession> session;
  try {
    session = control_.WebSession(web->token, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    dropSetCookies(w.Header());
    internal::refuseStorageFailure(w, "web session after park", e);
    return false;
  }
  if (!session || session->Account.ID != web->session.Account.ID) return refuse(401, "invalid or expired session");
  try {
    if (accountSuspended(session->Account.ID)) return refuse(403, "account suspended");
  } catch (const base::Error& e) {
    dropSetCookies(w.Header());
    internal::refuseStorageFailure(w, "load suspended accounts", e);
    return false;
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  if (tenant_id.empty()) return true;
  try {
    if (!control_.Membership(session->Account.ID, tenant_id)) return refuse(403, "not a member of this tenant");
  } catch (const base::Error& e) {
    dropSetCookies(w.Header());
    internal::refuseStorageFailure(w, "web session membership after park", e);
    return false;
  }
  return true;
}

void ServerInternal::rotateWebSession(http::ResponseWriter& w, const http::Request& r) {
  const WebAuth* web = webAuthFromContext(r);
  if (web == nullptr || !portal_) return;
  const control::WebSession& old = web->session;
  try {
    std::string token =
        control_.RotateWebSession(old.TokenHash, old.Account.ID, old.Persistent, base::UnixSeconds(now_()));
    setSessionCookies(w, token, old.Persistent);
    return;
  } catch (const base::Error& e) {
    base::Log("web session rotation failed; signing the browser out: {}", e.what());
  }
  // The old token stood for the credentials that just changed: it must not
  // outlive the change, even if that signs the browser out.
  try {
    control_.DeleteSessionHash(old.TokenHash);
  } catch (const base::Error& e) {
    base::Log("web session delete after failed rotation: {}", e.what());
  }
  clearCookies(w);
}

void ServerInternal::setSessionCookies(http::ResponseWriter& w, const std::string& token, bool persistent) {
  CookieAttrs attrs{.http_only = true, .secure = portal_->secure, .max_age = std::nullopt};
  if (persistent) attrs.max_age = kPersistentCookieAge;
  replaceCookie(w.Header(), Cookie{portal_->sessionCookie, token, attrs});
  setXSRFCookie(w, hashSessionToken(token), persistent);
}

void ServerInternal::setXSRFCookie(http::ResponseWriter& w, const std::string& digest, bool persistent) {
  // Readable by the portal's scripts, which echo it in X-XSRF-Token.
  CookieAttrs attrs{.http_only = false, .secure = portal_->secure, .max_age = std::nullopt};
  if (persistent) attrs.max_age = kPersistentCookieAge;
  replaceCookie(w.Header(), Cookie{portal_->xsrfCookie, xsrfToken(portal_->xsrfKey, digest), attrs});
}

void ServerInternal::clearCookies(http::ResponseWriter& w) {
  replaceCookie(w.Header(), Cookie{portal_->sessionCookie, "", {.http_only = true, .secure = portal_->secure, .max_age = 0}});
  replaceCookie(w.Header(), Cookie{portal_->xsrfCookie, "", {.http_only = false, .secure = portal_->secure, .max_age = 0}});
}

}  // namespace vn::server
