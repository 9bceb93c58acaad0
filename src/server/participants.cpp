// Who may be paged: escalation ladders and on-call schedules name accounts
// directly, and each must be a member of the tenant whose role can act on
// alerts.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "control/control.h"
#include "control/roles.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

std::map<std::string, std::string> ServerInternal::tenantMembers(const std::string& tenant_id) {
  std::map<std::string, std::string> out;
  for (const control::Membership& m : control_.TenantMembers(tenant_id)) out.emplace(m.AccountID, m.AccountEmail);
  return out;
}

std::set<std::string> ServerInternal::tenantViewers(const std::string& tenant_id) {
  const std::vector<control::Membership> members = control_.TenantMembers(tenant_id);
  // The tenant role decides; per-project grants are not consulted. A role
  // the tenant does not define has no permissions, so its holder counts as
  // a viewer.
  const control::TenantRoles roles = control_.TenantRoles(tenant_id);
  const control::Permission alerts_write("alerts:write");
  std::set<std::string> out;
  for (const control::Membership& m : members) {
    if (!roles.Has(m.Role, alerts_write)) out.insert(m.AccountID);
  }
  return out;
}

bool ServerInternal::checkParticipants(http::ResponseWriter& w, const http::Request& r,
                                       const std::vector<std::string>& account_ids) {
  if (account_ids.empty()) return true;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  std::map<std::string, std::string> members;
  std::set<std::string> viewers;
  try {
    members = tenantMembers(tenant_id);
    viewers = tenantViewers(tenant_id);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "read on-call participants", e);
    return false;
  }
  std::vector<std::string> problems;
  for (const std::string& id : account_ids) {
    if (!members.contains(id)) {
      problems.push_back("account " + base::Quote(id) + " is not a member of this tenant");
    } else if (viewers.contains(id)) {
      problems.push_back("account " + base::Quote(id) + " is a viewer, and viewers cannot be on call");
    }
  }
  if (problems.empty()) return true;
  httpx::WriteProblems(w, problems);
  return false;
}

}  // namespace vn::server
