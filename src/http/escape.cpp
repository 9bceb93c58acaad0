/*
 * Percent-decodes URL paths and query strings, and splits a raw query into decoded name/value
 * pairs. ParseQuery cuts pieces at each '&', then splits each piece at its first '=' only.
 */
#include "http/escape.h"

#include "base/encoding.h"

namespace vn::http {

std::optional<std::string> PathUnescape(std::string_view s) { return base::PercentDecode(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return base::PercentDecode(s, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // With no '&' left, raw becomes empty and the loop ends after this piece. A trailing '&' also
    // leaves raw empty, so it adds nothing.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    auto name = QueryUnescape(piece.substr(0, eq));
    // A piece without '=' gets an empty value, so "flag" becomes {flag, ""}.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace vn::http
