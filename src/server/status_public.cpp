// Public status pages in path form: the opening every public status answer
// shares, the cached serving routine, the three HTML pages and the logo.
//
// Outsiders must not learn which slugs exist: an unknown slug, a failed
// lease and a private page the caller may not see get the same answer on
// each host form (path form: the not-found page; status host: the hop to
// the portal's pass route).
#include <fmt/format.h>

#include <utility>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/log.h"
#include "control/control.h"
#include "control/status_slugs.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/client_ip.h"
#include "httpx/reply.h"
#include "portal/files.h"
#include "server/server_internal.h"
#include "server/status_public.h"
#include "server/status_render.h"
#include "store/store.h"

namespace vn::server {

namespace internal {
namespace {

const http::Key<bool> kStatusHostFormKey("server.status_host_form");
const http::Key<bool> kCustomDomainKey("server.custom_domain");

}  // namespace

// The data: icon keeps the browser from asking for /favicon.ico, which
// the portal host answers with its app shell.
const std::string_view kStatusNotFoundPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><link rel=\"icon\" href=\"data:,\"><title>Not found</title>"
    "</head><body style=\"font:16px/1.5 system-ui,-apple-system,sans-serif;max-width:40rem;margin:4rem auto;"
    "padding:0 1rem;color:#444\"><main><h1>Not found</h1><p>There is no status page here.</p></main></body></html>\n";

std::string statusNotFoundWithSignIn(std::string_view path) {
  std::string next;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      next += static_cast<char>(c);
    } else {
      next += fmt::format("%{:02X}", c);
    }
  }
  const std::size_t end = kStatusNotFoundPage.rfind("</main>");
  std::string page(kStatusNotFoundPage.substr(0, end));
  page += "<p>If you expected a private page of your team here, <a href=\"/signin?next=";
  page += next;
  page += "\">sign in</a> to see it.</p>";
  page += kStatusNotFoundPage.substr(end);
  return page;
}

void statusPageHeaders(http::ResponseWriter& w) {
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Security-Policy",
        "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
}

void writeStatusNotFound(http::ResponseWriter& w) {
  statusPageHeaders(w);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(404);
  w.Write(kStatusNotFoundPage);
}

void writeStatusNotFoundWithSignIn(http::ResponseWriter& w, std::string_view path) {
  statusPageHeaders(w);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(404);
  w.Write(statusNotFoundWithSignIn(path));
}

void writeStatusRobots(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("User-agent: *\nAllow: /\n");
}

bool onStatusHost(const http::Request& r) {
  const bool* v = r.Value(kStatusHostFormKey);
  return v != nullptr && *v;
}

bool onCustomDomain(const http::Request& r) {
  const bool* v = r.Value(kCustomDomainKey);
  return v != nullptr && *v;
}

void markStatusHost(http::Request& r, bool custom_domain) {
  r.SetValue(kStatusHostFormKey, true);
  if (custom_domain) r.SetValue(kCustomDomainKey, true);
}

bool validStatusSlug(std::string_view slug) {
  if (slug.size() < 3 || slug.size() > 32 || slug.front() == '-' || slug.back() == '-') return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace internal

namespace {

constexpr int kViewerStranger = 0;
constexpr int kViewerSignedOut = 1;
constexpr int kViewerMember = 2;

}  // namespace

bool ServerInternal::openStatusPage(http::ResponseWriter& w, http::Request& r, bool embed, StatusRequest& out) {
  // The limit comes first, before anything that reads storage, so probing
  // slugs costs the prober as much as reading pages.
  const ratelimit::Wait wait = limits_.statusPageLimit.RetryAfter(httpx::LimitKey(clientIP_.Resolve(r)));
  if (!wait.allowed) {
    httpx::WriteThrottled(w, wait.wait);
    return false;
  }
  const std::string slug(r.PathValue("slug"));
  const bool host_form = internal::onStatusHost(r) && !internal::onCustomDomain(r);
  // In path form on the portal's host, a caller who is not signed in is
  // offered to sign in, for every slug alike: a member's private page then
  // shows, and the offer tells nothing of which slugs exist.
  auto notFound = [&] {
    if (!embed && !internal::onStatusHost(r) && signedOutOnPortal(r)) {
      internal::writeStatusNotFoundWithSignIn(w, r.Path());
    } else {
      internal::writeStatusNotFound(w);
    }
    return false;
  };
  // Every refusal of a page the caller may not see, whether it exists or
  // not. On the status host that is the hop towards a pass, offered for an
  // unknown slug as for a private page, so the two cannot be told apart.
  auto refuse = [&] {
    if (host_form && !embed && portal_) {
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("Location", PortalOrigin() + "/v1/web/status-pass?slug=" + slug);
      w.WriteHeader(303);
      return false;
    }
    return notFound();
  };
  std::optional<std::string> tenant = control::TenantForStatusSlug(control_, slug);
  if (!tenant) return refuse();
  control::Lease lease;
  try {
    lease = manager_.Acquire(*tenant);
  } catch (const base::Error& e) {
    base::Log("status page {}: lease store of tenant {}: {}", base::LogQuote(slug), *tenant, e.what());
    return refuse();
  }
  store::StatusPage page;
  try {
    page = lease.Store().StatusPageBySlug(slug);
  } catch (const base::Error& e) {
    if (!e.Is(store::ErrStatusPageNotFound)) base::Log("status page {}: read: {}", base::LogQuote(slug), e.what());
    return refuse();
  }
  const bool priv = page.Visibility != "public";
  if (priv) {
    if (embed || internal::onCustomDomain(r)) {
      internal::writeStatusNotFound(w);
      return false;
    }
    if (host_form) {
      std::optional<std::string> account = statusPassAccount(r, slug);
      if (!account) return refuse();
      bool member = false;
      try {
        member = !accountSuspended(*account) && tenantMembers(*tenant).contains(*account);
      } catch (const base::Error& e) {
        base::Log("status page {}: members: {}", base::LogQuote(slug), e.what());
      }
      if (!member) {
        internal::writeStatusNotFound(w);
        return false;
      }
    } else if (statusViewer(r, *tenant) != kViewerMember) {
      // A signed-out caller gets what it gets for an unknown slug: the
      // not-found page with its offer to sign in.
      return notFound();
    }
  }
  out.priv = priv;
  out.lease = std::move(lease);
  if (!page.Timezone.empty()) {
    if (std::optional<config::Zone> z = config::loadZone(page.Timezone)) out.loc = *z;
  }
  out.base = internal::onStatusHost(r) ? "" : "/status/" + slug;
  out.key = *tenant + "|" + out.base + "|" + r.Path();
  out.tenant = *tenant;
  out.page = std::move(page);
  return true;
}

bool ServerInternal::signedOutOnPortal(const http::Request& r) {
  if (!portal_ || !onHost(r)) return false;
  std::optional<std::string> token = webCookie(r);
  if (!token) return true;
  try {
    return !control_.WebSession(*token, base::UnixSeconds(now_())).has_value();
  } catch (const base::Error& e) {
    base::Log("status page viewer: {}", e.what());
    return false;
  }
}

int ServerInternal::statusViewer(const http::Request& r, const std::string& tenant_id) {
  if (!portal_ || !onHost(r)) return kViewerStranger;
  std::optional<std::string> token = webCookie(r);
  if (!token) return kViewerSignedOut;
  std::optional<control::WebSession> session;
  try {
    session = control_.WebSession(*token, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    base::Log("status page viewer: {}", e.what());
    return kViewerStranger;
  }
  if (!session) return kViewerSignedOut;
  try {
    if (accountSuspended(session->Account.ID)) return kViewerStranger;
    return tenantMembers(tenant_id).contains(session->Account.ID) ? kViewerMember : kViewerStranger;
  } catch (const base::Error& e) {
    base::Log("status page viewer: members of {}: {}", tenant_id, e.what());
    return kViewerStranger;
  }
}

void ServerInternal::serveStatusAs(http::ResponseWriter& w, http::Request& r, const StatusOutput& opt,
                                   const StatusRenderFn& render) {
  StatusRequest sr;
  if (!openStatusPage(w, r, opt.embed, sr)) return;
  if (opt.variant) {
    std::optional<std::string> v = opt.variant(sr, r);
    if (!v) return internal::writeStatusNotFound(w);
    sr.key += "?" + *v;
  }
  const base::TimePoint now = now_();
  StatusCache::Hit hit = statusCache_.Get(sr.key, now);
  if (hit.not_found) return internal::writeStatusNotFound(w);
  std::string body;
  if (hit.body) {
    body = std::move(*hit.body);
  } else {
    // Read before anything else: a change stored while this render runs
    // bumps it, and the stale body is then served but not kept.
    const std::uint64_t gen = statusCache_.Generation(sr.tenant);
    store::Store& st = sr.Store();
    evaluateStatusPage(st, sr.page.ID);
    try {
      store::StatusPage fresh = st.GetStatusPage(sr.page.ID);
      if (fresh.Visibility != sr.page.Visibility) return internal::writeStatusNotFound(w);
      sr.page = std::move(fresh);
    } catch (const base::Error& e) {
      if (!e.Is(store::ErrStatusPageNotFound)) base::Log("status page re-read: {}", e.what());
      return internal::writeStatusNotFound(w);
    }
    StatusRender out;
    try {
      out = render(sr);
    } catch (const base::Error& e) {
      base::Log("render status page {}: {}", base::LogQuote(sr.page.Slug), e.what());
      return httpx::WriteError(w, 500, "storage failure");
    }
    if (!out.found) {
      statusCache_.PutNotFoundAt(sr.tenant, gen, sr.key, now);
      return internal::writeStatusNotFound(w);
    }
    body = out.body;
    statusCache_.PutAt(sr.tenant, gen, sr.key, std::move(out.body), now);
  }
  if (opt.headers) {
    opt.headers(w);
  } else {
    internal::statusPageHeaders(w);
  }
  if (sr.priv) {
    w.Header().Set("Cache-Control", "private, no-store");
    w.Header().Set("X-Robots-Tag", "noindex");
  } else {
    w.Header().Set("Cache-Control", "public, max-age=30");
  }
  w.WriteHeader(200);
  w.Write(body);
}

void ServerInternal::statusPagesChanged(const std::string& tenant_id) { statusCache_.DropTenant(tenant_id); }

void ServerInternal::handleStatusPage(http::ResponseWriter& w, http::Request& r) {
  serveStatusAs(w, r, {}, [this](StatusRequest& sr) {
    return StatusRender{.body = internal::renderStatusPage(sr, false, base::UnixSeconds(now_())), .found = true};
  });
}

void ServerInternal::handleStatusHistory(http::ResponseWriter& w, http::Request& r) {
  serveStatusAs(w, r, {}, [this](StatusRequest& sr) {
    return StatusRender{.body = internal::renderStatusPage(sr, true, base::UnixSeconds(now_())), .found = true};
  });
}

void ServerInternal::handleStatusIncident(http::ResponseWriter& w, http::Request& r) {
  const std::string uuid(r.PathValue("uuid"));
  serveStatusAs(w, r, {}, [this, &uuid](StatusRequest& sr) {
    std::optional<std::string> html = internal::renderStatusIncident(sr, uuid, base::UnixSeconds(now_()));
    if (!html) return StatusRender{.body = {}, .found = false};
    return StatusRender{.body = std::move(*html), .found = true};
  });
}

void ServerInternal::handleStatusLogo(http::ResponseWriter& w, http::Request& r) {
  StatusRequest sr;
  if (!openStatusPage(w, r, false, sr)) return;
  std::pair<std::vector<std::uint8_t>, std::string> logo;
  try {
    logo = sr.Store().StatusPageLogo(sr.page.ID);
  } catch (const base::Error& e) {
    if (!e.Is(store::ErrStatusPageNotFound)) base::Log("status page logo: {}", e.what());
    return internal::writeStatusNotFound(w);
  }
  if (logo.second.empty()) return internal::writeStatusNotFound(w);
  const std::string_view bytes(reinterpret_cast<const char*>(logo.first.data()), logo.first.size());
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", logo.second);
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  if (sr.priv) {
    h.Set("Cache-Control", "private, no-store");
    h.Set("X-Robots-Tag", "noindex");
  } else {
    h.Set("Cache-Control", "public, max-age=3600");
  }
  const std::string digest = base::Sha256(bytes);
  portal::ServeSeekable(w, r, bytes, "\"" + base::HexEncode(std::string_view(digest).substr(0, 16)) + "\"");
}

}  // namespace vn::server
