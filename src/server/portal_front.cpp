// The portal front: the layer of the chain that serves the web portal's
// single-page application on the portal's host, keeps the portal's cookie
// routes (/v1/web) to that host, and tells browsers there to use HTTPS
// only. On every other host it changes nothing but the /v1/web refusal.
#include "server/portal_front.h"

#include "base/clock.h"
#include "base/error.h"
#include "control/control.h"
#include "base/format.h"
#include "http/mux.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

bool isWebRoute(std::string_view path) { return path == "/v1/web" || path.starts_with("/v1/web/"); }

bool isPublicRoute(std::string_view path) {
  return path == "/public" || path.starts_with("/public/") || path.starts_with("/status/");
}

}  // namespace

void Server::EnablePortal(const PortalConfig& config) { EnablePortal(config, portal::Bundle::Embedded()); }

void Server::EnablePortal(const PortalConfig& config, portal::Bundle bundle) {
  std::string key;
  try {
    key = control_.XSRFKey(base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "xsrf key");
  }
  bool secure = !config.insecure_cookies;
  std::string_view authority = config.origin;
  authority.remove_prefix(authority.find("://") + 3);
  std::optional<HostPort> host = splitHost(authority, secure);
  if (!host) throw base::Errorf("portal origin {}: unusable host", base::Quote(config.origin));
  // Built in place: the park counter holds a mutex and never moves.
  portal_.reset(new WebPortal{
      .origin = config.origin,
      .host = std::move(*host),
      .secure = secure,
      .sessionCookie = secure ? "__Host-vn_session" : "vn_session",
      .xsrfCookie = secure ? "__Host-vn_xsrf" : "vn_xsrf",
      .xsrfKey = std::move(key),
      .spa = portal::FileHandler(std::move(bundle)),
      .parks = {},
  });
}

std::string Server::PortalOrigin() const { return portal_ ? portal_->origin : ""; }

bool ServerInternal::onHost(const http::Request& r) const {
  if (!portal_) return false;
  std::optional<HostPort> host = splitHost(r.Host(), portal_->secure);
  return host && *host == portal_->host;
}

bool ServerInternal::servesSPA(const http::Request& r) const {
  const std::string& m = r.Method();
  if (m != "GET" && m != "HEAD") return false;
  const std::string& path = r.Path();
  if (path.starts_with("/v1/") || path.starts_with("/public/")) return false;
  if (path == "/v1" || path == "/public" || path == "/healthz") return false;
  return !router_->Match(r).has_value();
}

http::Handler ServerInternal::portalFront(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    bool on_host = onHost(r);
    if (on_host && portal_->secure) w.Header().Set("Strict-Transport-Security", "max-age=31536000");
    if (isWebRoute(r.Path()) && !on_host) {
      writeError(w, 404, "not found");
      return;
    }
    if (on_host && role_ == "hosted" && isPublicRoute(r.Path())) {
      writeError(w, 404, "not found");
      return;
    }
    if (on_host && servesSPA(r)) {
      portal_->spa.ServeHTTP(w, r);
      return;
    }
    next(w, r);
  };
}

}  // namespace vn::server
