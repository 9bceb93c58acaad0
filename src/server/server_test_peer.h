// Test access to the Server's private members, for the server's own tests.
//
//   ratelimit::Limiters& limits = ServerTestPeer::Limits(*server);
//
// Thread-safety: as the members it reaches.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

// Each static method only forwards its arguments to a private member of Server. This lets a test
// drive the limiters and each step of member removal and account departure separately.
class ServerTestPeer {
 public:
  static ratelimit::Limiters& Limits(Server& s) { return s.limits_; }
  static void DisableIfDeparted(Server& s, store::Store& st, const std::string& tenant_id,
                                const std::string& account_id, std::string_view kind, const std::string& project,
                                const std::string& key) {
    s.internals().disableIfDeparted(st, tenant_id, account_id, kind, project, key);
  }
  static departures::MemberRemovalReport RemoveMember(Server& s, const std::string& tenant_id,
                                                      const std::string& account_id, const std::string& actor) {
    return s.internals().removeMember(tenant_id, account_id, actor);
  }
  static void RemoveMemberArtifacts(Server& s, const std::string& tenant_id, const std::string& account_id,
                                    const std::string& actor, departures::MemberRemovalReport& report) {
    // Calls departures_ directly, past removeMember, so a test can check artifact removal alone.
    // The caller's report is filled in place.
    s.departures_.RemoveArtifacts(tenant_id, account_id, actor, report);
  }
  static std::map<std::string, departures::MemberRemovalReport> DepartAccountFirstPass(Server& s,
                                                                                       const std::string& account_id) {
    // FirstPass and SecondPass split one account's departure. A test can run the first pass,
    // change state, and then run the second for one tenant, with or without a report from the
    // first.
    return s.departures_.FirstPass(account_id);
  }
  static void DepartAccountSecondPass(Server& s, const std::string& tenant_id, const std::string& account_id,
                                      std::optional<departures::MemberRemovalReport> report) {
    s.departures_.SecondPass(tenant_id, account_id, std::move(report));
  }
};

}  // namespace vn::server
