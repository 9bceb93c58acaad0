// The web portal's settings, checked once at start-up from --portal-origin,
// --portal and --dev-insecure-cookies.
//
//   std::optional<PortalConfig> portal = ParsePortalConfig("https://vn.example", true, false);
//   // portal->origin == "https://vn.example"
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::server {

struct PortalConfig {
  std::string origin;          // canonical: scheme://host[:port], default ports dropped
  bool insecure_cookies = false;  // development cookies: no Secure, no __Host- prefix
};

// The portal settings, or nullopt when no portal is served. Throws
// base::Error with the refusal texts for an unusable origin or a development
// cookie choice on a non-loopback or https origin.
std::optional<PortalConfig> ParsePortalConfig(std::string_view origin, bool enabled, bool dev_cookies);

// The canonical form of an origin and whether it is plain http.
struct CanonicalOrigin {
  std::string origin;
  bool plain_http = false;
};
CanonicalOrigin canonicalOrigin(std::string_view origin);

// "localhost", a name under ".localhost", or a loopback IP literal.
bool isLoopbackHost(std::string_view host);

// The host name (lower case, without brackets or one trailing dot) and port
// of an authority such as a request's Host or an origin's host part; the
// port defaults to 443 when `secure`, else 80. nullopt when the authority is
// not a usable host[:port].
struct HostPort {
  std::string name;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};
std::optional<HostPort> splitHost(std::string_view authority, bool secure);

}  // namespace vn::server
