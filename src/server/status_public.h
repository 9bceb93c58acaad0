// The public side of status pages, shared by the files that serve it
// (status_public.cpp, status_render.cpp, badge.cpp, status_pass.cpp): one
// opened public request, the options a route hands to the cached serving
// routine, and the fixed answers every refusal shares.
//
//   StatusRequest sr;
//   if (!openStatusPage(w, r, /*embed=*/false, sr)) return;  // answered
//   std::string html = internal::renderStatusPage(sr, false, now);
//
// Thread-safety: a StatusRequest belongs to one request; the free functions
// keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/zones.h"
#include "control/manager.h"
#include "store/status_pages.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::server {

// One opened public status request. The lease of the tenant's store is held
// from the opening to the end of the request and released exactly once, by
// the destructor, after the answer has been written.
struct StatusRequest {
  bool priv = false;  // visibility other than "public"
  control::Lease lease;
  store::StatusPage page;
  config::Zone loc = config::Zone::Utc();  // the page's zone; UTC when unset or unknown
  // "/status/<slug>" in path form; empty on the status host and custom
  // domains, whose pages live at the root.
  std::string base;
  std::string key;  // tenant|base|path of the cache
  std::string tenant;

  store::Store& Store() const { return lease.Store(); }
};

// What a route's render answered: a body, or found false for a 404 that the
// cache remembers. Storage and rendering failures are thrown.
struct StatusRender {
  std::string body;
  bool found = true;
};
using StatusRenderFn = std::function<StatusRender(StatusRequest&)>;

// Options of the cached serving routine.
struct StatusOutput {
  // Badges and embeds: private pages answer 404.
  bool embed = false;
  // Extra cache-key text; nullopt refuses with 404 (not remembered).
  std::function<std::optional<std::string>(const StatusRequest&, const http::Request&)> variant;
  // Sets the response headers; the page headers when empty.
  std::function<void(http::ResponseWriter&)> headers;
};

namespace internal {

// The default headers of a status page (HTML, sandboxing policy, nosniff,
// no referrer).
void statusPageHeaders(http::ResponseWriter& w);
// The single 404 of every public status refusal: the same bytes for an
// unknown slug, a private page, a failed lease or a refused pass.
void writeStatusNotFound(http::ResponseWriter& w);
// The fixed 404 page, for tests.
extern const std::string_view kStatusNotFoundPage;
// The 404 page for a caller not signed in on the portal's host: the same
// page with an offer to sign in and come back to `path`.
void writeStatusNotFoundWithSignIn(http::ResponseWriter& w, std::string_view path);
// Its bytes, for tests.
std::string statusNotFoundWithSignIn(std::string_view path);
// 200 "User-agent: *\nAllow: /\n" as text.
void writeStatusRobots(http::ResponseWriter& w);

// The request marks the status host front and the custom-domain facility
// set on a request they rewrote to the path form.
bool onStatusHost(const http::Request& r);
bool onCustomDomain(const http::Request& r);
void markStatusHost(http::Request& r, bool custom_domain);

// The page slug rule: 3 to 32 of a-z, 0-9 and "-", not starting or ending
// with "-".
bool validStatusSlug(std::string_view slug);

}  // namespace internal
}  // namespace vn::server
