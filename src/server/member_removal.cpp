// The removal of a member: the removal cascade (departures/departures.h)
// on either side of the membership removal, so that whatever the member
// created or pointed while the first pass ran is caught by the second,
// which runs once the member can no longer act.
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "departures/departures.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

departures::MemberRemovalReport ServerInternal::removeMember(const std::string& tenant_id,
                                                             const std::string& account_id, const std::string& actor) {
  departures::MemberRemovalReport report = departures::newMemberRemovalReport(account_id);
  // A self-hosted tenant keeps its store on its own box: nothing to strip here.
  const std::optional<control::Tenant> tenant = control_.Tenant(tenant_id);
  const bool strip = !(tenant && tenant->SelfHosted());
  if (strip) {
    try {
      departures_.RemoveArtifacts(tenant_id, account_id, actor, report);
    } catch (const base::Error& e) {
      base::Log("strip removed member {} from tenant {}: {}", account_id, tenant_id, e.what());
      throw;
    }
  }
  const control::MembershipRemoval removal =
      control_.RemoveMembership(account_id, tenant_id, base::UnixSeconds(now_()));
  audit(tenant_id, actor, "member.remove", account_id);
  if (removal.RevokedInvites > 0) {
    audit(tenant_id, actor, "invite.revoke.cascade", std::to_string(removal.RevokedInvites));
  }
  if (removal.RevokedPairings > 0) {
    audit(tenant_id, actor, "pair.revoke.cascade", std::to_string(removal.RevokedPairings));
  }
  if (strip) {
    try {
      departures_.RemoveArtifacts(tenant_id, account_id, actor, report);
    } catch (const base::Error& e) {
      // The member is gone already; whatever this pass missed is caught by
      // the departure check of the next stamp of that object.
      base::Log("second strip pass for removed member {} in tenant {}: {}", account_id, tenant_id,
                e.what());
    }
  }
  return report;
}

}  // namespace vn::server
