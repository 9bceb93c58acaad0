/*
 * Works out which tenant members should hear of a project's alerts, and picks the push devices
 * that reach them. audienceOf first collects the limited members who have no grant on the project.
 * When the tenant has custom roles, it also excludes members whose effective role lacks
 * alerts:read; the effective role is the project grant for a limited member and the tenant role
 * otherwise. The remaining accounts keep TenantMembers order. ProjectAudience returns that list,
 * and ProjectDeviceTokens compares it with the member count to choose between the tenant-wide
 * device read and the per-account one.
 */
#include <algorithm>

#include "control/control.h"
#include "control/teams_internal.h"

namespace vn::control {
namespace {

// The members who may hear of a project's alerts, and how many members the
// tenant has.
struct Audience {
  // Total member count, kept so that ProjectDeviceTokens can tell whether anyone was left out.
  std::size_t members = 0;
  std::vector<std::string> accounts;  // in TenantMembers order
};

Audience audienceOf(Control& c, const std::string& tenant_id, const std::string& project) {
  // Limited members with no grant row on the project; they are excluded whatever their role.
  std::set<std::string> excluded = c.LimitedAccountsWithout(tenant_id, project);
  std::vector<control::Membership> members = c.TenantMembers(tenant_id);
  control::TenantRoles roles = c.TenantRoles(tenant_id);
  // Every built-in role reads alerts; only a custom role can lack it.
  if (!roles.NoCustom()) {
    std::map<std::string, control::ProjectAccess> access = c.TenantProjectAccess(tenant_id);
    const Permission read("alerts:read");
    for (const control::Membership& m : members) {
      // An unlimited member is judged by its tenant role; a limited member's grant role on the
      // project replaces it.
      Role counts = m.Role;
      if (auto it = access.find(m.AccountID); it != access.end()) {
        // nullopt means the limited member has no grant on the project.
        std::optional<Role> on = it->second.RoleOn(m.Role, project);
        if (!on) continue;  // excluded already: no grant on the project
        counts = *on;
      }
      if (!roles.Has(counts, read)) excluded.insert(m.AccountID);
    }
  }
  Audience out;
  out.members = members.size();
  for (const control::Membership& m : members) {
    if (!excluded.contains(m.AccountID)) out.accounts.push_back(m.AccountID);
  }
  return out;
}

}  // namespace

std::set<std::string> Control::LimitedAccountsWithout(const std::string& tenant_id, const std::string& project) {
  std::set<std::string> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT m.account_id FROM memberships m WHERE m.tenant_id = ? AND m.project_limited = 1 "
           "AND NOT EXISTS (SELECT 1 FROM membership_project_grants g WHERE g.tenant_id = m.tenant_id "
           "AND g.account_id = m.account_id AND g.project = ?)",
           {tenant_id, project})) {
    out.insert(r.Text(0));
  }
  return out;
}

std::vector<std::string> Control::ProjectAudience(const std::string& tenant_id, const std::string& project) {
  return audienceOf(*this, tenant_id, project).accounts;
}

std::vector<PushDevice> Control::ProjectDeviceTokens(const std::string& tenant_id, const std::string& project) {
  Audience audience = audienceOf(*this, tenant_id, project);
  // Equal sizes mean nobody was excluded, e.g. 3 members and 3 kept, so one tenant-wide read
  // suffices. Otherwise only the kept accounts' devices are read, and an empty list yields no
  // devices.
  if (audience.accounts.size() == audience.members) return TenantDeviceTokens(tenant_id);
  return PageAccountDeviceTokens(tenant_id, audience.accounts);
}

}  // namespace vn::control
