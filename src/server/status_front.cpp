// The status host front: maps a request for a status host (and, with the
// facility, a custom domain) onto the path form /status/{slug}/..., marks
// it, and sends path-form GETs on other hosts to the status host.
#include <utility>

#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/server_internal.h"
#include "server/status_public.h"

namespace vn::server {
namespace {

// Paths a status host serves, after the rewrite to the path form.
bool statusHostPath(std::string_view path) {
  return path == "/" || path == "/history" || path == "/auth" || path == "/logo" || path == "/badge.svg" ||
         path == "/uptime.svg" || path == "/embed.json" || path == "/embed.js" || path.starts_with("/incidents/");
}

// Rewrites the request to /status/<slug><path>, keeping its query; the raw
// path is rebuilt from the new one.
bool rewriteToPathForm(http::Request& r, const std::string& slug) {
  std::string target = "/status/" + slug;
  if (r.Path() != "/") target += r.RawPath();
  if (!r.RawQuery().empty()) target += "?" + std::string(r.RawQuery());
  return r.SetTarget(target);
}

}  // namespace

void Server::SetStatusHost(std::string_view text) {
  std::optional<StatusHost> host = ParseStatusHost(text);
  if (host && portal_) {
    std::string origin = PortalOrigin();
    if (origin.starts_with("https://")) {
      origin.erase(0, 8);
    } else if (origin.starts_with("http://")) {
      origin.erase(0, 7);
    }
    if (host->Claims(origin).claimed) throw ErrStatusHostClaimsPortal;
  }
  statusHost_ = std::move(host);
}

http::Handler ServerInternal::statusHostFront(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (serveCustomDomain(w, r, next)) return;
    // A request the front proxy marks as arriving on a custom domain, while
    // no verified one matches its host, never reaches a route.
    std::optional<std::string_view> custom = r.Header().Get("X-Vigilnest-Custom-Domain");
    if (custom && !custom->empty()) return internal::writeStatusNotFound(w);
    if (!statusHost_) return next(w, r);
    const HostClaim claim = statusHost_->Claims(r.Host());
    if (claim.claimed) {
      if (!claim.valid) return internal::writeStatusNotFound(w);
      if (r.Method() != "GET" && r.Method() != "HEAD") return internal::writeStatusNotFound(w);
      if (r.Path() == "/robots.txt") return internal::writeStatusRobots(w);
      if (!statusHostPath(r.Path())) return internal::writeStatusNotFound(w);
      if (!rewriteToPathForm(r, claim.slug)) return internal::writeStatusNotFound(w);
      internal::markStatusHost(r, false);
      return next(w, r);
    }
    // The raw path: its tail goes into the Location as it was sent, never
    // decoded into bytes a header cannot carry.
    const std::string_view path = r.RawPath();
    if (r.Method() == "GET" && path.starts_with("/status/")) {
      const std::string_view rest = path.substr(8);
      const std::size_t slash = rest.find('/');
      const std::string_view slug = rest.substr(0, slash);
      if (internal::validStatusSlug(slug)) {
        std::string location = statusHost_->URL(slug);
        const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!tail.empty()) location += "/" + std::string(tail);
        if (!r.RawQuery().empty()) location += "?" + std::string(r.RawQuery());
        if (tail == "embed.json") w.Header().Set("Access-Control-Allow-Origin", "*");
        w.Header().Set("Location", location);
        w.WriteHeader(308);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace vn::server
