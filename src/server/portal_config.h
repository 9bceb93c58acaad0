// The web portal's settings, checked once at start-up from --portal-origin,
// --portal and --dev-insecure-cookies.
//
//   std::optional<PortalConfig> portal = ParsePortalConfig("https://vn.example", true, false);
//   // portal->origin == "https://vn.example"
//
// Thread-safety: pure functions.
#pragma once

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

}  // namespace vn::server
