// The server's web portal record (private to the server's sources).
#pragma once

#include <string>

#include "portal/files.h"
#include "server/portal_config.h"
#include "server/server.h"
#include "server/web_park.h"

namespace vn::server {

struct Server::WebPortal {
  std::string origin;  // canonical: scheme://host[:port]
  HostPort host;       // the origin's host name and port, the default filled in
  bool secure = true;  // an https origin: strict transport, secure cookies
  // "__Host-vn_session" and "__Host-vn_xsrf"; without the prefix, which
  // browsers accept only on secure cookies, under development cookies.
  std::string sessionCookie;
  std::string xsrfCookie;
  std::string xsrfKey;  // 32 bytes: the anti-forgery HMAC key, fixed for the database's life
  portal::FileHandler spa;
  ParkCounter parks;  // parked long polls per browser session
};

}  // namespace vn::server
