// Test access to the Server's private members, for the server's own tests.
//
//   ratelimit::Limiters& limits = ServerTestPeer::Limits(*server);
//
// Thread-safety: as the members it reaches.
#pragma once

#include <string>
#include <string_view>

#include "server/server.h"

namespace vn::server {

class ServerTestPeer {
 public:
  static ratelimit::Limiters& Limits(Server& s) { return s.limits_; }
  static void DisableIfDeparted(Server& s, store::Store& st, const std::string& tenant_id,
                                const std::string& account_id, std::string_view kind, const std::string& project,
                                const std::string& key) {
    s.disableIfDeparted(st, tenant_id, account_id, kind, project, key);
  }
};

}  // namespace vn::server
