/*
 * Turns a --status-host template into prefix, suffix and domain, builds page URLs from them and
 * matches request hosts against them. Claims runs the host through NormalHost, needs everything
 * after its first dot to equal the domain exactly, then cuts the slug out of the first label from
 * between prefix and suffix.
 */
#include "server/status_host.h"

#include "base/ascii.h"
#include "base/unicode.h"
#include "server/status_public.h"

namespace vn::server {

const base::Error ErrBadStatusHost = base::Error::Sentinel(
    "--status-host is a host name with exactly one {slug} in its first label, e.g. {slug}-status.example.com");
const base::Error ErrStatusHostClaimsPortal =
    base::Error::Sentinel("--status-host must not match the portal's host");

namespace {

constexpr std::string_view kSlug = "{slug}";

}  // namespace

std::string NormalHost(std::string_view host) {
  std::string h = base::LowerASCII(host);
  // A port follows the last colon, unless the colon is inside a bracketed
  // IPv6 literal.
  const std::size_t colon = h.rfind(':');
  const std::size_t bracket = h.rfind(']');
  // The bracket test keeps "[::1]" whole while "[::1]:8080" loses ":8080".
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) h.resize(colon);
  if (h.ends_with('.')) h.pop_back();
  return h;
}

std::optional<StatusHost> ParseStatusHost(std::string_view text) {
  const std::string t = base::LowerASCII(base::TrimSpace(text));
  if (t.empty()) return std::nullopt;
  const std::size_t dot = t.find('.');
  if (dot == std::string::npos) throw ErrBadStatusHost;
  const std::string first = t.substr(0, dot), rest = t.substr(dot + 1);
  if (rest.empty() || rest.find(kSlug) != std::string::npos) throw ErrBadStatusHost;
  // A port or scheme fails here on its colon or slash, as in "{slug}-status.example.com:8443".
  if (t.find_first_of(":/") != std::string::npos) throw ErrBadStatusHost;
  const std::size_t at = first.find(kSlug);
  if (at == std::string::npos || first.find(kSlug, at + 1) != std::string::npos) throw ErrBadStatusHost;
  return StatusHost{.prefix = first.substr(0, at), .suffix = first.substr(at + kSlug.size()), .domain = rest};
}

std::string StatusHost::URL(std::string_view slug) const {
  return "https://" + prefix + std::string(slug) + suffix + "." + domain;
}

HostClaim StatusHost::Claims(std::string_view host) const {
  const std::string h = NormalHost(host);
  const std::size_t dot = h.find('.');
  if (dot == std::string::npos || std::string_view(h).substr(dot + 1) != domain) return {};
  const std::string_view first = std::string_view(h).substr(0, dot);
  // The length test keeps prefix and suffix from sharing characters: with prefix "ab-" and suffix
  // "-x", the label "ab-x" would pass both end checks.
  if (first.size() < prefix.size() + suffix.size() || !first.starts_with(prefix) || !first.ends_with(suffix)) {
    return {};
  }
  const std::string_view slug = first.substr(prefix.size(), first.size() - prefix.size() - suffix.size());
  // A host of the template's shape with a bad slug, or one holding "--" such as an "xn--" label,
  // is still claimed, so the front answers not found instead of passing it on.
  if (!internal::validStatusSlug(slug) || slug.find("--") != std::string_view::npos) {
    return HostClaim{.claimed = true, .valid = false, .slug = {}};
  }
  return HostClaim{.claimed = true, .valid = true, .slug = std::string(slug)};
}

}  // namespace vn::server
