// The status-page routes of a tenant: list, create, read, edit and delete
// pages, and set, read and delete a page's logo. Slugs are unique across
// tenants, so every create and change of slug claims it in the control
// database before the tenant store is written, and withdraws only a claim it
// added itself when the store refuses.
#include <boost/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "config/zones.h"
#include "control/control.h"
#include "control/status_domains.h"
#include "control/status_slugs.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/status_view.h"
#include "server/store_replies.h"
#include "store/status_pages.h"
#include "store/store.h"

namespace vn::server {
namespace {

constexpr std::string_view kReservedStatusSlugs[] = {
    "account", "admin", "api",       "app",  "auth",    "autodiscover",     "billing", "blog",
    "cdn",     "dashboard", "docs",  "help", "id",      "login",            "mail",    "mta-sts",
    "ns1",     "ns2",   "oauth",     "pay",  "vigilnest", "vigilnest-status", "portal", "security",
    "signup",  "status", "support",  "verify", "www",
};
constexpr std::string_view kReservedStatusSlugWords[] = {"vigilnest", "vnst"};
constexpr std::string_view kStatusLogoTypes[] = {"image/png", "image/jpeg", "image/webp"};
constexpr std::size_t kLogoLimit = 131072;

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$, the form of every slug, also of the
// public side's.
bool statusSlugPattern(std::string_view s) {
  if (s.size() < 3 || s.size() > 32 || !lowerAlnum(s.front()) || !lowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// ^#[0-9a-f]{6}$
bool statusAccentPattern(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool statusSlugReserved(std::string_view slug) {
  for (std::string_view s : kReservedStatusSlugs) {
    if (slug == s) return true;
  }
  for (std::string_view word : kReservedStatusSlugWords) {
    if (slug.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The body of a page create or edit. A PUT replaces every setting: absent
// keys take their defaults, not the page's current values.
struct StatusPageRequest {
  std::string slug;
  std::string title;
  std::string description;
  std::string visibility;
  std::string timezone;
  std::optional<bool> ack_gate;
  std::optional<std::int64_t> ack_fallback_minutes;
  std::string accent;
  std::string support_url;

  static const valid::Fields<StatusPageRequest>& Describe() {
    static const valid::Fields<StatusPageRequest> fields{
        {&StatusPageRequest::slug, "slug", "required,min=3,max=32"},
        {&StatusPageRequest::title, "title", "required,bytelen=1-120,visible_text"},
        {&StatusPageRequest::description, "description", "bytelen=0-1000"},
        {&StatusPageRequest::visibility, "visibility", "omitempty,oneof=public private"},
        {&StatusPageRequest::timezone, "timezone", "max=64"},
        {&StatusPageRequest::ack_gate, "ack_gate"},
        {&StatusPageRequest::ack_fallback_minutes, "ack_fallback_minutes", "omitempty,gte=0,lte=1440"},
        {&StatusPageRequest::accent, "accent", "max=7"},
        {&StatusPageRequest::support_url, "support_url", "max=512"},
    };
    return fields;
  }
};

bool isSupportURL(std::string_view text) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(text);
  return u && base::EqualFoldASCII(u->scheme(), "https") && !u->encoded_host().empty() && !u->has_userinfo();
}

void refuseField(http::ResponseWriter& w, std::string field, std::string rule, std::string message) {
  httpx::WriteInvalidStatus(w, 400, {{std::move(field), std::move(rule), std::move(message)}});
}

// The image kind of a logo by its leading bytes, as browsers sniff images;
// empty when the bytes are no image of a known kind.
std::string sniffImage(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  if (starts(std::string_view("\0\0\1\0", 4)) || starts(std::string_view("\0\0\2\0", 4))) return "image/x-icon";
  return "";
}

bool logoTypeAllowed(std::string_view kind) {
  for (std::string_view t : kStatusLogoTypes) {
    if (kind == t) return true;
  }
  return false;
}

// The validated page, or nullopt after the refusal is written.
// `current_slug` is the page's slug on an edit, which stays allowed even
// once reserved; `has_portal` tells whether private pages can be signed into.
std::optional<store::StatusPage> statusPageFromRequest(http::ResponseWriter& w, std::string_view current_slug,
                                                       const StatusPageRequest& req, bool has_portal) {
  if (!statusSlugPattern(req.slug) || req.slug.find("--") != std::string::npos) {
    refuseField(w, "slug", "format",
                "slug is 3-32 lower-case letters, digits and single hyphens, starting and ending with a letter or "
                "digit");
    return std::nullopt;
  }
  if (req.slug != current_slug && statusSlugReserved(req.slug)) {
    refuseField(w, "slug", "reserved", "that slug is reserved");
    return std::nullopt;
  }
  store::StatusPage page;
  page.Slug = req.slug;
  page.Title = req.title;
  page.Description = req.description;
  page.Visibility = req.visibility.empty() ? "public" : req.visibility;
  page.Timezone = req.timezone.empty() ? "UTC" : req.timezone;
  page.AckGate = true;
  page.AckFallbackMinutes = 15;
  page.Accent = req.accent;
  page.SupportURL = req.support_url;
  if (page.Visibility == "private" && !has_portal) {
    refuseField(w, "visibility", "portal",
                "a private page is for the team's signed-in members, and this server has no portal to sign in "
                "through");
    return std::nullopt;
  }
  if (!config::loadZone(page.Timezone)) {
    refuseField(w, "timezone", "timezone", "timezone is an IANA zone name such as \"Europe/Oslo\", or \"UTC\"");
    return std::nullopt;
  }
  if (req.ack_gate) page.AckGate = *req.ack_gate;
  if (req.ack_fallback_minutes) page.AckFallbackMinutes = *req.ack_fallback_minutes;
  if (!page.Accent.empty() && !statusAccentPattern(page.Accent)) {
    refuseField(w, "accent", "format", "accent is a lower-case hex colour such as \"#1f6feb\"");
    return std::nullopt;
  }
  if (!page.SupportURL.empty() && !isSupportURL(page.SupportURL)) {
    refuseField(w, "support_url", "format", "support_url is an https URL");
    return std::nullopt;
  }
  return page;
}

}  // namespace

std::optional<control::SlugClaim> ServerInternal::claimStatusSlug(http::ResponseWriter& w, const std::string& slug,
                                                                  const std::string& tenant_id) {
  try {
    return control::ClaimStatusSlug(control_, slug, tenant_id, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrStatusSlugTaken)) {
      httpx::WriteError(w, 409, "that slug is taken");
    } else {
      internal::refuseStorageFailure(w, "claim status slug", e);
    }
  }
  return std::nullopt;
}

void ServerInternal::withdrawStatusSlug(store::Store& st, const control::SlugClaim& claim, const std::string& slug,
                                        const std::string& tenant_id) {
  // A row that was the tenant's before this request belongs to another of
  // its pages, which keeps its public address.
  if (!claim.Added) return;
  releaseStatusSlug(st, slug, tenant_id);
}

void ServerInternal::releaseStatusSlug(store::Store& st, const std::string& slug, const std::string& tenant_id) {
  try {
    control::ReleaseStatusSlug(control_, slug, tenant_id);
  } catch (const base::Error& e) {
    base::Log("release status slug {}: {}", base::LogQuote(slug), e.what());
    return;
  }
  bool borne = true;
  try {
    st.StatusPageBySlug(slug);
  } catch (const base::Error& e) {
    borne = !e.Is(store::ErrStatusPageNotFound);
    // Unsure, the slug stays registered: a stale row only reserves it for
    // this tenant, while a missing one would lose a page's address.
    if (borne) base::Log("release status slug {}: look for a page bearing it: {}", base::LogQuote(slug), e.what());
  }
  if (borne) keepStatusSlug(slug, tenant_id);
}

bool ServerInternal::keepStatusSlug(const std::string& slug, const std::string& tenant_id) {
  try {
    control::ClaimStatusSlug(control_, slug, tenant_id, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // A claim that loses the insert to a concurrent claim of the same
    // tenant is refused as taken too; the row is this tenant's all the same.
    if (e.Is(control::ErrStatusSlugTaken)) return control::TenantForStatusSlug(control_, slug) == tenant_id;
    base::Log("register status slug {} again: {}", base::LogQuote(slug), e.what());
  }
  return true;
}

std::optional<std::string> ServerInternal::statusPageURL(std::string_view slug) const {
  // A status host is the page's address; without one the portal serves
  // pages under /status/ unless the deployment is the hosted one.
  if (statusHost_) return statusHost_->URL(slug);
  if (portal_ && role_ != "hosted") return PortalOrigin() + "/status/" + std::string(slug);
  return std::nullopt;
}

base::JsonValue ServerInternal::pageBodyWith(const std::optional<control::StatusDomain>& domain,
                                             const store::StatusPage& page) const {
  using base::JsonValue;
  JsonValue components = JsonValue::Array();
  components.Reserve(page.Components.size());
  for (const store::StatusComponent& c : page.Components) components.Push(internal::componentJSON(c));
  JsonValue o = JsonValue::Object({{"id", JsonValue::String(page.ID)},
                                   {"slug", JsonValue::String(page.Slug)},
                                   {"title", JsonValue::String(page.Title)},
                                   {"description", JsonValue::String(page.Description)},
                                   {"visibility", JsonValue::String(page.Visibility)},
                                   {"timezone", JsonValue::String(page.Timezone)},
                                   {"ack_gate", JsonValue::Bool(page.AckGate)},
                                   {"ack_fallback_minutes", JsonValue::Int(page.AckFallbackMinutes)},
                                   {"accent", JsonValue::String(page.Accent)},
                                   {"support_url", JsonValue::String(page.SupportURL)},
                                   {"has_logo", JsonValue::Bool(page.HasLogo)},
                                   {"created_by", JsonValue::String(page.CreatedBy)},
                                   {"created_at", JsonValue::Int(page.CreatedAt)},
                                   {"updated_at", JsonValue::Int(page.UpdatedAt)},
                                   {"components", std::move(components)}});
  // Without the custom-domain facility a claimed domain is shown but never
  // becomes the page's address.
  if (std::optional<std::string> url = statusPageURL(page.Slug)) o.Add("url", JsonValue::String(*url));
  o.Add("custom_domain_available", JsonValue::Bool(customDomains_ != nullptr));
  if (domain) {
    JsonValue d = JsonValue::Object({{"domain", JsonValue::String(domain->Domain)},
                                     {"status", JsonValue::String(domain->Verified() ? "verified" : "pending")},
                                     {"txt_name", JsonValue::String("_vigilnest-verify." + domain->Domain)},
                                     {"txt_value", JsonValue::String("vigilnest-verify=" + domain->Token)},
                                     {"cname_target", JsonValue::String(customDomains_ ? customDomains_->Config().target : "")}});
    if (domain->VerifiedAt != 0) d.Add("verified_at", JsonValue::Int(domain->VerifiedAt));
    if (domain->CheckedAt != 0) d.Add("checked_at", JsonValue::Int(domain->CheckedAt));
    if (!domain->LastError.empty()) d.Add("last_error", JsonValue::String(domain->LastError));
    o.Add("custom_domain", std::move(d));
  } else {
    o.Add("custom_domain", JsonValue());
  }
  return o;
}

base::JsonValue ServerInternal::pageBody(const std::string& tenant_id, const store::StatusPage& page) {
  std::optional<control::StatusDomain> domain;
  try {
    domain = control::StatusDomainForPage(control_, tenant_id, page.ID);
  } catch (const base::Error& e) {
    base::Log("read status domain of page {}: {}", base::LogQuote(page.ID), e.what());
  }
  return pageBodyWith(domain, page);
}

std::optional<store::StatusPage> ServerInternal::loadStatusPage(http::ResponseWriter& w, const http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  try {
    return st.GetStatusPage(r.PathValue("pid"));
  } catch (const base::Error& e) {
    internal::statusPageFound(w, &e);
  }
  return std::nullopt;
}

void ServerInternal::evaluateStatusPage(store::Store& st, std::string_view page_id) {
  try {
    st.EvaluateStatusPage(page_id, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // Best effort: the read goes on and shows the phases as they were.
    if (!e.Is(store::ErrStatusPageNotFound)) {
      base::Log("evaluate status page {}: {}", base::LogQuote(page_id), e.what());
    }
  }
}

// Fills the binding state, answering 500 when the configuration cannot be
// read; false then.
static bool bindingState(http::ResponseWriter& w, store::Store& st, store::StatusPage& page) {
  try {
    internal::withBindingState(st, page);
    return true;
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "read status bindings", e);
  }
  return false;
}

void ServerInternal::handleListStatusPages(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  try {
    st.EvaluateStatus(base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    base::Log("evaluate status pages of {}: {}", base::LogQuote(tenant_id), e.what());
  }
  std::vector<store::StatusPage> pages;
  std::vector<control::StatusDomain> domains;
  try {
    pages = st.ListStatusPages();
    domains = control::StatusDomainsForTenant(control_, tenant_id);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list status pages", e);
  }
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(pages.size());
  for (store::StatusPage& page : pages) {
    if (!bindingState(w, st, page)) return;
    std::optional<control::StatusDomain> domain;
    for (const control::StatusDomain& d : domains) {
      if (d.PageID == page.ID) domain = d;
    }
    list.Push(pageBodyWith(domain, internal::pageForCaller(r, std::move(page))));
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"status_pages", std::move(list)}}));
}

void ServerInternal::handleCreateStatusPage(http::ResponseWriter& w, http::Request& r) {
  StatusPageRequest in;
  if (httpx::DecodeJSON(w, r, in)) return;
  std::optional<store::StatusPage> page = statusPageFromRequest(w, "", in, portal_ != nullptr);
  if (!page) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  std::optional<control::SlugClaim> claim = claimStatusSlug(w, page->Slug, tenant_id);
  if (!claim) return;
  page->CreatedBy = httpx::AccountIDFromContext(r);
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::StatusPage> created;
  try {
    created = st.CreateStatusPage(*page, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // Another page of the tenant bears the slug and needs its row, even
    // when this request's claim was the one that wrote it.
    if (e.Is(store::ErrStatusSlugInUse)) return httpx::WriteError(w, 409, "that slug is taken");
    withdrawStatusSlug(st, *claim, page->Slug, tenant_id);
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "create status page", e);
  }
  if (!keepStatusSlug(created->Slug, tenant_id)) {
    // Another tenant took the slug while a release had it free: the page
    // would have no public address, so it is not kept.
    try {
      st.DeleteStatusPage(created->ID);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "create status page: withdraw a page whose slug was taken", e);
    }
    return httpx::WriteError(w, 409, "that slug is taken");
  }
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.create", created->ID);
  httpx::WriteJSON(w, 201, pageBodyWith(std::nullopt, *created));
}

void ServerInternal::handleGetStatusPage(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  evaluateStatusPage(st, r.PathValue("pid"));
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page || !bindingState(w, st, *page)) return;
  httpx::WriteJSON(w, 200, pageBody(httpx::TenantIDFromContext(r), internal::pageForCaller(r, std::move(*page))));
}

void ServerInternal::handleUpdateStatusPage(http::ResponseWriter& w, http::Request& r) {
  StatusPageRequest in;
  if (httpx::DecodeJSON(w, r, in)) return;
  std::optional<store::StatusPage> current = loadStatusPage(w, r);
  if (!current) return;
  std::optional<store::StatusPage> page = statusPageFromRequest(w, current->Slug, in, portal_ != nullptr);
  if (!page) return;
  page->ID = current->ID;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  const bool slug_changed = page->Slug != current->Slug;
  control::SlugClaim claim;
  if (slug_changed) {
    std::optional<control::SlugClaim> claimed = claimStatusSlug(w, page->Slug, tenant_id);
    if (!claimed) return;
    claim = *claimed;
  }
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::StatusPage> updated;
  try {
    updated = st.UpdateStatusPage(*page, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrStatusSlugInUse)) return httpx::WriteError(w, 409, "that slug is taken");
    withdrawStatusSlug(st, claim, page->Slug, tenant_id);
    internal::statusPageFound(w, &e);
    return;
  }
  if (slug_changed) {
    // The change is committed: what follows only tidies up, and a row left
    // behind keeps the old slug reserved for this tenant alone.
    if (!keepStatusSlug(updated->Slug, tenant_id)) {
      base::Log("status page {}: slug {} was taken by another tenant as the page took it",
                base::LogQuote(updated->ID), base::LogQuote(updated->Slug));
    }
    releaseStatusSlug(st, current->Slug, tenant_id);
    try {
      control::RenameStatusDomainSlug(control_, tenant_id, updated->ID, updated->Slug);
    } catch (const base::Error& e) {
      base::Log("point the status domain of page {} at its new slug: {}", base::LogQuote(updated->ID), e.what());
    }
  }
  // The page's domain answers by its stored row from now on (its slug,
  // its page's settings), not by the table read before the change.
  if (customDomains_) customDomains_->Reload();
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.update", updated->ID);
  if (!bindingState(w, st, *updated)) return;
  httpx::WriteJSON(w, 200, pageBody(tenant_id, *updated));
}

void ServerInternal::handleDeleteStatusPage(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  std::optional<store::StatusPage> deleted;
  try {
    deleted = st.DeleteStatusPage(r.PathValue("pid"));
  } catch (const base::Error& e) {
    internal::statusPageFound(w, &e);
    return;
  }
  releaseStatusSlug(st, deleted->Slug, tenant_id);
  try {
    control::DeleteStatusDomain(control_, tenant_id, deleted->ID);
  } catch (const base::Error& e) {
    base::Log("delete the status domain of page {}: {}", base::LogQuote(deleted->ID), e.what());
  }
  // A deleted page's domain is no longer asked about or served from here.
  if (customDomains_) customDomains_->Reload();
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.delete", deleted->ID);
  w.WriteHeader(204);
}

void ServerInternal::handleGetStatusPageLogo(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::pair<std::vector<std::uint8_t>, std::string> logo;
  try {
    logo = st.StatusPageLogo(r.PathValue("pid"));
  } catch (const base::Error& e) {
    internal::statusPageFound(w, &e);
    return;
  }
  if (logo.first.empty() || logo.second.empty()) return httpx::WriteError(w, 404, "this page has no logo");
  w.Header().Set("Content-Type", logo.second);
  w.Header().Set("Content-Security-Policy", "default-src 'none'; sandbox");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "private, no-store");
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(logo.first.data()), logo.first.size()));
}

void ServerInternal::handleSetStatusPageLogo(http::ResponseWriter& w, http::Request& r) {
  // The body is the image itself. The front reads at most one byte past the
  // route's limit, which is above the logo's, so a longer body shows here.
  const std::string& body = r.Body();
  if (body.size() > kLogoLimit) return httpx::WriteError(w, 413, "a logo is at most 128 KiB");
  if (body.empty()) return httpx::WriteError(w, 400, "the logo is empty");
  const std::string kind = sniffImage(std::string_view(body).substr(0, 512));
  if (!logoTypeAllowed(kind)) return httpx::WriteError(w, 415, "a logo is a PNG, JPEG or WebP image");
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::StatusPage> page;
  try {
    page = st.SetStatusPageLogo(r.PathValue("pid"), std::vector<std::uint8_t>(body.begin(), body.end()), kind,
                                base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    internal::statusPageFound(w, &e);
    return;
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.logo_set", page->ID);
  if (!bindingState(w, st, *page)) return;
  httpx::WriteJSON(w, 200, pageBody(tenant_id, *page));
}

void ServerInternal::handleDeleteStatusPageLogo(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::StatusPage> page;
  try {
    page = st.SetStatusPageLogo(r.PathValue("pid"), {}, "", base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    internal::statusPageFound(w, &e);
    return;
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.logo_delete", page->ID);
  w.WriteHeader(204);
}

}  // namespace vn::server
