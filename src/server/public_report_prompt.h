// The password prompt of a protected public report, for people who open
// its link in a browser. The report page runs no script, so the prompt is
// a plain HTML form that posts the password, form-encoded, to the report's
// authenticate route; that route answers the report itself, or this prompt
// again with what went wrong. Programs that ask for JSON (or for anything)
// keep getting the JSON answers.
//
//   if (internal::WantsReportPrompt(r)) return internal::WriteReportPrompt(w, 401, uuid, "");
//
// Thread-safety: free functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::server::internal {

// Whether the request comes from a person's browser: a page request that
// accepts HTML, or a form post of the prompt. Either is answered with HTML.
bool WantsReportPrompt(const http::Request& r);

// Whether the body is a form post (application/x-www-form-urlencoded).
bool IsFormPost(const http::Request& r);

// The `password` field of a form-encoded body; empty when absent.
std::string FormPassword(std::string_view body);

// Writes the prompt with `status` (401 or 429) for the report `uuid`;
// `problem`, when not empty, says what went wrong with the last attempt.
// Replaces the page's content policy with one that admits the form.
void WriteReportPrompt(http::ResponseWriter& w, int status, std::string_view uuid, std::string_view problem);

}  // namespace vn::server::internal
