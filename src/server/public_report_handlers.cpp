// The public report page: a shared report's title and public entries for
// anyone holding its link, behind its optional view password, under a
// content policy that lets the page run nothing and load nothing but
// images.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"
#include "control/bcrypt.h"
#include "control/control.h"
#include "control/public_reports.h"
#include "control/manager.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "server/public_report_prompt.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/incidents.h"
#include "store/reports.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

struct PublicAuthRequest {
  std::string password;

  static const valid::Fields<PublicAuthRequest>& Describe() {
    static const valid::Fields<PublicAuthRequest> f{
        {&PublicAuthRequest::password, "password"},
    };
    return f;
  }
};

// bcrypt reads at most 72 bytes: a longer password would be checked by its
// first 72 alone.
bool usablePassword(std::string_view password) { return !password.empty() && password.size() <= 72; }

void setPageHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy",
                 "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src https: data:; "
                 "frame-ancestors 'none'");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
}

constexpr char kStyle[] =
    "body{font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;"
    "max-width:44rem;margin:2rem auto;padding:0 1rem;line-height:1.6;color:#1a1a1a}"
    "h1{border-bottom:1px solid #ddd;padding-bottom:.4rem}"
    "section{margin:1.5rem 0}"
    "h2{font-size:1.1rem;margin-bottom:.2rem}"
    ".type{color:#666;font-size:.85rem;text-transform:uppercase;letter-spacing:.05em}"
    "pre{background:#f5f5f5;padding:.8rem;overflow-x:auto}";

// Titles are stored sanitised, as HTML-escaped text; the page escapes their
// plain text once, so "A & B" shows as itself and a title stored before it
// was sanitised still shows as text, never as markup. Entry types are plain
// words and are escaped; entry HTML was sanitised when written.
std::string publicReportPage(const store::PublicReport& report, const std::vector<store::PublicEntry>& entries) {
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  const std::string title = store::PlainIncidentText(report.Title);
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // No icon: the browser would otherwise ask for /favicon.ico, which the
  // page's policy refuses to load.
  page += "<link rel=\"icon\" href=\"data:,\">\n<title>";
  base::AppendHTMLEscaped(page, title);
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<main>\n<h1>";
  base::AppendHTMLEscaped(page, title);
  page += "</h1>\n";
  for (const store::PublicEntry& e : entries) {
    page += "<section>\n<div class=\"type\">";
    base::AppendHTMLEscaped(page, e.EntryType);
    page += "</div>\n";
    if (!e.Title.empty()) {
      page += "<h2>";
      base::AppendHTMLEscaped(page, store::PlainIncidentText(e.Title));
      page += "</h2>\n";
    }
    page += "<div>";
    page += e.ContentHTML;
    page += "</div>\n</section>\n";
  }
  page += "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace

void ServerInternal::handlePublicReport(http::ResponseWriter& w, http::Request& r) {
  setPageHeaders(w);
  servePublicReport(w, r, std::nullopt);
}

void ServerInternal::handlePublicReportAuth(http::ResponseWriter& w, http::Request& r) {
  setPageHeaders(w);
  PublicAuthRequest body;
  // The browser prompt's form posts the password form-encoded; programs
  // post JSON.
  if (internal::IsFormPost(r)) {
    body.password = internal::FormPassword(r.Body());
  } else if (httpx::DecodeJSONOnly(w, r, body)) {
    return;
  }
  servePublicReport(w, r, body.password);
}

void ServerInternal::servePublicReport(http::ResponseWriter& w, http::Request& r,
                                       const std::optional<std::string>& password) {
  const std::string uuid(r.PathValue("uuid"));
  // Nothing is drawn before the report is found: a prompt drawn for a
  // made-up link would post the reader's password wherever that link
  // points.
  if (!store::IsPublicUUID(uuid)) return httpx::WriteError(w, 404, "unknown report");
  std::optional<std::string> tenant_id;
  try {
    tenant_id = control::TenantForPublicReport(control_, uuid);
  } catch (const base::Error& e) {
    base::Log("public report: registry look-up: {}", e.what());
  }
  if (!tenant_id) return httpx::WriteError(w, 404, "unknown report");
  control::Lease lease;
  try {
    lease = manager_.Acquire(*tenant_id);
  } catch (const base::Error& e) {
    base::Log("public report: lease store of tenant {}: {}", *tenant_id, e.what());
    return httpx::WriteError(w, 404, "unknown report");
  }
  store::Store& st = lease.Store();
  std::optional<store::PublicReport> report;
  try {
    report = store::ReportByUUID(st, uuid);
  } catch (const base::Error& e) {
    base::Log("public report: read report: {}", e.what());
  }
  if (!report) return httpx::WriteError(w, 404, "unknown report");
  // Every link the prompt draws is the stored report's own, never the
  // request's text.
  const std::string& link = report->PublicUUID;
  if (password && !usablePassword(*password)) {
    if (internal::IsFormPost(r)) return internal::WriteReportPrompt(w, 401, link, "Enter the report's password.");
    return httpx::WriteError(w, 401, "password required");
  }
  if (!report->PasswordHash.empty()) {
    const bool prompt = internal::WantsReportPrompt(r);
    if (!password) {
      if (prompt) return internal::WriteReportPrompt(w, 401, link, "");
      return httpx::WriteError(w, 401, "password required");
    }
    // One budget per report, whoever guesses: keyed by the client too, a
    // guesser with many addresses would get five bcrypt-priced tries from
    // each of them.
    ratelimit::Taken taken = limits_.reportAuthLimit.Take(link);
    if (!taken.ok) {
      if (!prompt) return httpx::WriteThrottled(w, taken.retry);
      const auto secs = std::chrono::ceil<std::chrono::seconds>(taken.retry).count();
      w.Header().Set("Retry-After", std::to_string(secs));
      return internal::WriteReportPrompt(
          w, 429, link, fmt::format("Too many wrong passwords. Try again in {} second{}.", secs, secs == 1 ? "" : "s"));
    }
    if (!control::PasswordMatches(*password, report->PasswordHash)) {
      if (prompt) return internal::WriteReportPrompt(w, 401, link, "That password is not right.");
      return httpx::WriteError(w, 401, "invalid password");
    }
    taken.refund();
    w.Header().Set("Cache-Control", "no-store");
  }
  std::vector<store::PublicEntry> entries;
  try {
    entries = store::PublicEntries(st, report->ID);
  } catch (const base::Error& e) {
    base::Log("public report: read entries: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  const std::string page = publicReportPage(*report, entries);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

}  // namespace vn::server
