/*
 * Builds the password prompt for a protected public report and the checks that decide whether a
 * request gets that HTML prompt or JSON errors. A browser's page request or the prompt's own form
 * post gets the prompt; the form posts back to the report's authenticate route, where the
 * form-encoded password is read out of the body.
 */
#include "server/public_report_prompt.h"

#include "base/ascii.h"
#include "base/encoding.h"
#include "http/escape.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vn::server::internal {
namespace {

// Only the header's values are lowercased, so the token must be given in lowercase; a substring
// match means "Text/HTML; q=0.5" counts as accepting HTML.
bool headerHas(const http::Request& r, std::string_view name, std::string_view token) {
  for (std::string_view v : r.Header().Values(name)) {
    if (base::LowerASCII(v).find(token) != std::string::npos) return true;
  }
  return false;
}

// The prompt's form needs the sandbox to admit forms; everything else stays
// as strict as on the report page (no script, nothing loaded, not framed).
constexpr char kPromptPolicy[] =
    "sandbox allow-forms; default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'";

constexpr char kPromptStyle[] =
    "body{font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;"
    "max-width:28rem;margin:3rem auto;padding:0 1rem;line-height:1.6;color:#1a1a1a}"
    "label{display:block;font-weight:600;margin-bottom:.3rem}"
    "input{font:inherit;width:100%;box-sizing:border-box;padding:.45rem .6rem;border:1px solid #888;border-radius:4px}"
    "button{font:inherit;margin-top:.8rem;padding:.45rem 1rem;border:0;border-radius:4px;background:#1f5fcc;color:#fff}"
    ".problem{color:#a8202a;font-weight:600}";

}  // namespace

bool IsFormPost(const http::Request& r) {
  return headerHas(r, "Content-Type", "application/x-www-form-urlencoded");
}

bool WantsReportPrompt(const http::Request& r) {
  // A POST gets the prompt only when it came from the form, so a JSON post keeps getting JSON
  // errors whatever its Accept header says.
  if (r.Method() == "POST") return IsFormPost(r);
  return headerHas(r, "Accept", "text/html");
}

std::string FormPassword(std::string_view body) {
  // The first password field wins; a missing field yields empty, which the report handler then
  // refuses as unusable.
  for (auto& [name, value] : http::ParseQuery(body)) {
    if (name == "password") return value;
  }
  return "";
}

void WriteReportPrompt(http::ResponseWriter& w, int status, std::string_view uuid, std::string_view problem) {
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<link rel=\"icon\" href=\"data:,\">\n<title>Password required</title>\n<style>";
  page += kPromptStyle;
  page += "</style>\n</head>\n<body>\n<main>\n<h1>This report asks for a password</h1>\n";
  page += "<p>Whoever shared its link can tell you the password.</p>\n";
  if (!problem.empty()) {
    page += "<p class=\"problem\" role=\"alert\">";
    base::AppendHTMLEscaped(page, problem);
    page += "</p>\n";
  }
  // The uuid sits inside an attribute, so it is escaped even though callers pass the stored
  // report's own link.
  page += "<form method=\"post\" action=\"/public/reports/";
  base::AppendHTMLEscaped(page, uuid);
  page += "/authenticate\">\n<label for=\"password\">Password</label>\n";
  // maxlength counts characters, not bytes, so the server's 72-byte check still decides.
  page += "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required "
          "maxlength=\"72\" autofocus>\n<button type=\"submit\">Show the report</button>\n</form>\n</main>\n"
          "</body>\n</html>\n";
  // Set replaces the stricter sandbox the report handler already put on, which would block the
  // form from submitting.
  w.Header().Set("Content-Security-Policy", kPromptPolicy);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(page);
}

}  // namespace vn::server::internal
