#include "server/portal_config.h"

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/error.h"
#include "base/format.h"

namespace vn::server {
namespace {


}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string h = base::LowerASCII(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, h.c_str(), v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, kLoop)) return true;
    // An IPv4-mapped loopback address is loopback too.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(v6, v6 + 12, kMapped) && v6[12] == 127;
  }
  return false;
}

CanonicalOrigin canonicalOrigin(std::string_view origin) {
  auto parsed = boost::urls::parse_uri_reference(origin);
  if (!parsed) {
    throw base::Wrapf(base::ExternalError(parsed.error().message()), "-portal-origin {}", base::Quote(origin));
  }
  const boost::urls::url_view& u = *parsed;
  const bool shape_ok = u.has_scheme() && u.has_authority() && !u.has_userinfo() && !u.has_query() &&
                        !u.has_fragment() && (u.encoded_path().empty() || u.encoded_path() == "/") &&
                        !u.encoded_host().empty();
  if (!shape_ok) {
    throw base::Errorf("-portal-origin {} must be scheme://host[:port] and nothing else", base::Quote(origin));
  }
  std::string scheme = base::LowerASCII(u.scheme());
  std::string host = base::LowerASCII(u.encoded_host_address());
  std::string port(u.port());
  CanonicalOrigin out;
  if (scheme == "http") {
    if (!isLoopbackHost(host)) {
      throw base::Errorf(
          "-portal-origin {} is plain http on a non-loopback host; the portal needs https (put the box behind Caddy "
          "or tailscale serve)",
          base::Quote(origin));
    }
    if (port == "80") port.clear();
    out.plain_http = true;
  } else if (scheme == "https") {
    if (port == "443") port.clear();
  } else {
    throw base::Errorf("-portal-origin {} must be https://", base::Quote(origin));
  }
  out.origin = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (!port.empty()) out.origin += ":" + port;
  return out;
}

namespace {

std::optional<HostPort> finishHost(std::string_view name, std::string_view port, bool secure) {
  if (name.empty()) return std::nullopt;
  if (port.empty()) return HostPort{std::string(name), static_cast<std::uint16_t>(secure ? 443 : 80)};
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The check runs after every digit, so a long run of digits stops before value can overflow.
    // "65536" fails here, and "0" fails just below.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return HostPort{std::string(name), static_cast<std::uint16_t>(value)};
}

std::string_view dropTrailingDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

// `name` and the port text are views into the local `lower`; finishHost copies the name into the
// result before `lower` goes out of scope. Only one trailing dot is dropped, and it is dropped
// from the port text as well, so "portal.example:8443." gives port 8443.
std::optional<HostPort> splitHost(std::string_view authority, bool secure) {
  std::string lower = base::LowerASCII(authority);
  std::string_view a = lower;
  if (a.starts_with('[')) {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (rest.empty()) return finishHost(name, "", secure);
    if (!rest.starts_with(':')) return std::nullopt;
    return finishHost(name, dropTrailingDot(rest.substr(1)), secure);
  }
  std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return finishHost(dropTrailingDot(a), "", secure);
  std::string_view name = a.substr(0, colon);
  // A second colon means an unbracketed IPv6 literal such as "::1", which is refused rather than
  // split at its last colon.
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  return finishHost(dropTrailingDot(name), dropTrailingDot(a.substr(colon + 1)), secure);
}

// The origin is checked even when `enabled` is false, so a bad -portal-origin stops start-up
// whether or not the portal is served. http on a non-loopback host has already thrown inside
// canonicalOrigin, so the checks below only tie dev_cookies to plain http in both directions.
std::optional<PortalConfig> ParsePortalConfig(std::string_view origin, bool enabled, bool dev_cookies) {
  if (origin.empty()) {
    if (dev_cookies) throw base::Error("-dev-insecure-cookies needs a loopback http:// -portal-origin");
    return std::nullopt;
  }
  CanonicalOrigin canon = canonicalOrigin(origin);
  if (dev_cookies && !canon.plain_http) {
    throw base::Errorf("-dev-insecure-cookies is accepted only with a loopback http:// -portal-origin, not {}",
                       base::Quote(origin));
  }
  if (canon.plain_http && !dev_cookies) {
    throw base::Errorf(
        "-portal-origin {} is plain http; serve the portal over https, or pass -dev-insecure-cookies for a loopback "
        "dev origin",
        base::Quote(origin));
  }
  if (!enabled) return std::nullopt;
  return PortalConfig{canon.origin, dev_cookies};
}

}  // namespace vn::server
