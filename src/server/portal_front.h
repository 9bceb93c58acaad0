// The server's web portal record (private to the server's sources).
#pragma once

#include <string>

#include "portal/files.h"
#include "server/portal_config.h"
#include "server/server.h"

namespace vn::server {

struct Server::WebPortal {
  std::string origin;  // canonical: scheme://host[:port]
  HostPort host;       // the origin's host name and port, the default filled in
  bool secure = true;  // an https origin: strict transport, secure cookies
  portal::FileHandler spa;
};

}  // namespace vn::server
