// Custom status domains: claiming a domain for a public page, verifying it
// through DNS, removing it, the front proxy's TLS ask, and serving requests
// that arrive on a verified domain. Everything here needs the facility;
// without it the routes give their fixed answers.
#include <chrono>
#include <utility>
#include <variant>

#include "base/ascii.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/status_slugs.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/server_internal.h"
#include "server/status_public.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// Only length is checked here. The handler then puts the domain into canonical form with
// CanonicalDomain and refuses it at the domain field if that fails.
struct StatusDomainRequest {
  std::string domain;

  static const valid::Fields<StatusDomainRequest>& Describe() {
    static const valid::Fields<StatusDomainRequest> fields{
        {&StatusDomainRequest::domain, "domain", "required,max=260"},
    };
    return fields;
  }
};

// The service's own names, which no tenant may claim.
constexpr std::string_view kOwnDomains[] = {"vigilnest.com", "vigilnest.io"};

// True when domain equals name or ends with "." followed by name. With name "a.b", both "a.b" and
// "x.a.b" match but "xa.b" does not. An empty name matches nothing.
bool underName(std::string_view domain, std::string_view name) {
  return !name.empty() && (domain == name || (domain.size() > name.size() && domain.ends_with(name) &&
                                              domain[domain.size() - name.size() - 1] == '.'));
}

// Paths a custom domain serves, rewritten to the path form.
bool customDomainPath(std::string_view path) {
  // The paths a custom domain serves. Each one is later prefixed with /status/{slug}; any other
  // path gets the status 404.
  return path == "/" || path == "/history" || path == "/logo" || path == "/badge.svg" || path == "/uptime.svg" ||
         path == "/embed.json" || path == "/embed.js" || path.starts_with("/incidents/");
}

// The custom_domain member of a page's body.
base::JsonValue domainBody(const base::JsonValue& page_body) {
  // Gives JSON null when the page body has no custom_domain member.
  const base::JsonValue* d = page_body.Find("custom_domain");
  return d == nullptr ? base::JsonValue() : *d;
}

}  // namespace

// Replaces any earlier configuration. Until this is called, customDomains_ is null and every
// domain route gives its fixed answer.
void Server::SetCustomDomains(CustomDomainsConfig config) {
  customDomains_ = std::make_unique<CustomDomains>(std::move(config), control_, now_);
}

// Returns false when the host is not a known custom domain, so the caller routes the request
// normally. Returns true once it has answered or handed the rewritten request to next.
bool ServerInternal::serveCustomDomain(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  if (!customDomains_) return false;
  const std::string host = NormalHost(r.Host());
  std::optional<control::StatusDomain> row = customDomains_->Lookup(host);
  if (!row) return false;
  // A slug renamed or released since the table was read: reload once and
  // serve the fresh row only while the registry still gives its slug to
  // its tenant.
  if (control::TenantForStatusSlug(control_, row->Slug) != row->TenantID) {
    customDomains_->Reload();
    row = customDomains_->Lookup(host);
    if (!row || control::TenantForStatusSlug(control_, row->Slug) != row->TenantID) {
      internal::writeStatusNotFound(w);
      return true;
    }
  }
  // Custom domains are read-only; any other method gets the status 404.
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    internal::writeStatusNotFound(w);
    return true;
  }
  // robots.txt is checked before the path allowlist, which does not contain it.
  if (r.Path() == "/robots.txt") {
    internal::writeStatusRobots(w);
    return true;
  }
  if (!customDomainPath(r.Path())) {
    internal::writeStatusNotFound(w);
    return true;
  }
  // For example, "/" becomes /status/{slug} and "/history" becomes /status/{slug}/history. RawPath
  // keeps the original escaping, and the raw query is carried over unchanged.
  std::string target = "/status/" + row->Slug;
  if (r.Path() != "/") target += r.RawPath();
  if (!r.RawQuery().empty()) target += "?" + std::string(r.RawQuery());
  if (!r.SetTarget(target)) {
    internal::writeStatusNotFound(w);
    return true;
  }
  // The request is marked as arriving on a status host before the normal handlers see it.
  internal::markStatusHost(r, true);
  next(w, r);
  return true;
}

// Checks run in this order: facility, body, page, canonical form, reserved names, public
// visibility. Only then is the row stored, the table reloaded, the change announced and the action
// audited.
void ServerInternal::handleSetStatusDomain(http::ResponseWriter& w, http::Request& r) {
  if (!customDomains_) return httpx::WriteError(w, 404, "custom domains are not available on this server");
  StatusDomainRequest in;
  if (httpx::DecodeJSON(w, r, in)) return;
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  auto canonical = CanonicalDomain(in.domain);
  auto refuse = [&](std::string rule, std::string message) {
    httpx::WriteInvalidStatus(w, 400, {{"domain", std::move(rule), std::move(message)}});
  };
  if (const DomainRefusal* no = std::get_if<DomainRefusal>(&canonical)) return refuse(no->rule, no->message);
  const std::string domain = std::get<std::string>(canonical);
  // The reserved names are the fixed list, the proxy target, the status host's domain when one is
  // set, and the portal's host when a portal runs.
  std::vector<std::string> own(std::begin(kOwnDomains), std::end(kOwnDomains));
  own.push_back(customDomains_->Config().target);
  if (statusHost_) own.push_back(statusHost_->domain);
  if (portal_) {
    std::string origin = PortalOrigin();
    // Drops everything up to and including "://" when present, leaving the host part for
    // NormalHost.
    origin.erase(0, origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
    own.push_back(NormalHost(origin));
  }
  for (const std::string& name : own) {
    // Matching uses underName, so any subdomain of a reserved name is refused too.
    if (underName(domain, name)) return refuse("own", "that name is vigilnest's own");
  }
  if (page->Visibility != "public") return refuse("private", "custom domains serve public pages only");
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  control::StatusDomain row;
  try {
    row = control::SetStatusDomain(control_, tenant_id, page->ID, page->Slug, domain, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // Another page already holding the domain gives 409; other errors are storage failures.
    if (e.Is(control::ErrStatusDomainTaken)) return httpx::WriteError(w, 409, "that domain is already in use");
    return internal::refuseStorageFailure(w, "set status domain", e);
  }
  // The table is reloaded so that serveCustomDomain and the TLS ask see the new row right away.
  customDomains_->Reload();
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.domain.set", page->ID);
  httpx::WriteJSON(w, 200, domainBody(pageBodyWith(row, *page)));
}

void ServerInternal::handleVerifyStatusDomain(http::ResponseWriter& w, http::Request& r) {
  if (!customDomains_) return httpx::WriteError(w, 404, "custom domains are not available on this server");
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  std::optional<control::StatusDomain> row;
  try {
    row = control::StatusDomainForPage(control_, tenant_id, page->ID);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read status domain", e);
  }
  if (!row) return httpx::WriteError(w, 404, "this page has no custom domain");
  // The rate limit is keyed per tenant and page, and applies only after confirming that the page
  // has a domain to verify.
  ratelimit::Wait wait = customDomains_->VerifyLimit().RetryAfter(tenant_id + "|" + page->ID);
  if (!wait.allowed) return httpx::WriteThrottled(w, wait.wait);

  // Both lookups share one deadline; neither holds a lock.
  const base::Context ctx = base::Context::WithTimeout(r.Context(), std::chrono::seconds(5));
  DomainResolver& dns = *customDomains_->Config().resolver;
  const std::string& target = customDomains_->Config().target;
  std::string field, message;
  const std::string txt_name = "_vigilnest-verify." + row->Domain;
  const std::string want = "vigilnest-verify=" + row->Token;
  bool txt_ok = false;
  try {
    // Any record equal to the expected value after trimming spaces passes. A lookup error counts
    // as no match rather than a storage failure.
    for (const std::string& rec : dns.LookupTXT(ctx, txt_name)) txt_ok = txt_ok || base::TrimSpace(rec) == want;
  } catch (const base::Error&) {
    txt_ok = false;
  }
  // The CNAME is looked up only once the TXT record passes, so a failure names exactly one field,
  // txt or cname.
  if (!txt_ok) {
    field = "txt";
    message = "no TXT record at " + txt_name + " carries " + want;
  } else {
    std::string cname;
    try {
      // The CNAME is lower-cased and its trailing root dot removed, then compared exactly with the
      // configured target.
      cname = base::LowerASCII(dns.LookupCNAME(ctx, row->Domain));
      if (cname.ends_with('.')) cname.pop_back();
    } catch (const base::Error&) {
      cname.clear();
    }
    if (cname != target) {
      field = "cname";
      message = row->Domain + " is not a CNAME to " + target +
                " (a CNAME cannot sit at a zone's apex; use a subdomain such as status." + row->Domain + ")";
    }
  }
  const std::int64_t now = base::UnixSeconds(now_());
  // A failed check is recorded with its message, and the reply is a 422 that carries the updated
  // custom_domain state.
  if (!field.empty()) {
    try {
      row = control::RecordStatusDomainFailure(control_, tenant_id, page->ID, message, now);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "record status domain failure", e);
    }
    base::JsonValue fields = base::JsonValue::Array();
    fields.Push(base::JsonValue::Object({{"field", base::JsonValue::String(field)},
                                         {"rule", base::JsonValue::String("mismatch")},
                                         {"message", base::JsonValue::String(message)}}));
    return httpx::WriteJSON(w, 422,
                            base::JsonValue::Object({{"error", base::JsonValue::String("verification failed")},
                                                     {"fields", std::move(fields)},
                                                     {"custom_domain", domainBody(pageBodyWith(row, *page))}}));
  }
  try {
    row = control::RecordStatusDomainPass(control_, tenant_id, page->ID, now);
  } catch (const base::Error& e) {
    // Recording a pass can still be refused as taken, which answers 409.
    if (e.Is(control::ErrStatusDomainTaken)) return httpx::WriteError(w, 409, "that domain is already in use");
    return internal::refuseStorageFailure(w, "record status domain pass", e);
  }
  customDomains_->Reload();
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.domain.verify", page->ID);
  httpx::WriteJSON(w, 200, domainBody(pageBodyWith(row, *page)));
}

void ServerInternal::handleDeleteStatusDomain(http::ResponseWriter& w, http::Request& r) {
  if (!customDomains_) return httpx::WriteError(w, 404, "custom domains are not available on this server");
  std::optional<store::StatusPage> page = loadStatusPage(w, r);
  if (!page) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  try {
    control::DeleteStatusDomain(control_, tenant_id, page->ID);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete status domain", e);
  }
  customDomains_->Reload();
  statusPagesChanged(tenant_id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "status_page.domain.remove", page->ID);
  w.WriteHeader(204);
}

void ServerInternal::handleTLSAsk(http::ResponseWriter& w, http::Request& r) {
  // The route answers 404 when the facility is off or no ask token is configured, so an empty
  // token can never match.
  if (!customDomains_ || customDomains_->Config().ask_token.empty()) return httpx::WriteError(w, 404, "not found");
  const std::string token(r.Header().Get("X-Vigilnest-Ask-Token").value_or(""));
  // The token is compared in constant time so that response timing does not depend on how much of
  // it matches.
  if (!base::ConstantTimeEqual(token, customDomains_->Config().ask_token)) {
    return httpx::WriteError(w, 403, "forbidden");
  }
  auto canonical = CanonicalDomain(r.Query("domain").value_or(""));
  const std::string* domain = std::get_if<std::string>(&canonical);
  // A domain that fails canonical form is handled like a reserved name, so it is never looked up
  // and gets 404.
  bool own = domain == nullptr;
  if (domain != nullptr) {
    for (std::string_view name : kOwnDomains) own = own || underName(*domain, name);
    own = own || underName(*domain, customDomains_->Config().target);
    if (statusHost_) own = own || underName(*domain, statusHost_->domain);
  }
  std::optional<control::StatusDomain> row;
  if (!own) row = customDomains_->Lookup(*domain);
  // The table may predate a change made through another daemon (the page
  // or its domain deleted): a certificate is asked for rarely, so the row
  // itself is read before saying yes.
  if (row) {
    std::optional<control::StatusDomain> stored;
    try {
      stored = control::StatusDomainForPage(control_, row->TenantID, row->PageID);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "tls ask: read status domain", e);
    }
    // Yes is answered only when the stored row still exists, names the same domain and is
    // verified.
    if (!stored || stored->Domain != row->Domain || !stored->Verified()) row.reset();
  }
  if (!row) return httpx::WriteError(w, 404, "not a verified custom domain");
  // no-store keeps the proxy from caching an answer that may change when the domain is removed.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

}  // namespace vn::server
