// The removal cascade: what leaving a tenant does to the objects a member
// had there. It runs on either side of the membership removal, so that
// whatever the member created or pointed while the first pass ran is caught
// by the second, which runs once the member can no longer act.
#include "server/member_removal.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/clock.h"
#include "control/control.h"
#include "control/manager.h"
#include "server/integration_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/oncall.h"
#include "store/store.h"

namespace vn::server {

bool MemberRemovalReport::empty() const {
  return schedules.empty() && escalations.empty() && overrides.empty() && disabled.empty() && sources.empty();
}

const valid::Fields<MemberRemovalReport>& MemberRemovalReport::Describe() {
  static const valid::Fields<MemberRemovalReport> fields{
      {&MemberRemovalReport::removed, "removed"},
      {&MemberRemovalReport::schedules, "schedules"},
      {&MemberRemovalReport::escalations, "escalations"},
      {&MemberRemovalReport::overrides, "overrides"},
      {&MemberRemovalReport::disabled, "disabled"},
      {&MemberRemovalReport::sources, "sources"},
  };
  return fields;
}

MemberRemovalReport newMemberRemovalReport(std::string account_id) {
  MemberRemovalReport report;
  report.removed = std::move(account_id);
  return report;
}

std::string createdObjectDetail(const store::CreatedObject& obj) {
  if (obj.Kind == "source") return obj.Project + "/" + obj.Name;
  std::string detail = obj.Project + "/" + obj.ID;
  // The audit log is readable by every role, while a URL may carry a
  // credential in its user information, path or query.
  if (!obj.URL.empty()) detail += " " + internal::auditURL(obj.URL);
  return detail;
}

bool containsCreated(const std::vector<store::CreatedObject>& list, const store::CreatedObject& obj) {
  for (const store::CreatedObject& o : list) {
    if (o.Kind == obj.Kind && o.Project == obj.Project && o.ID == obj.ID && o.Name == obj.Name) return true;
  }
  return false;
}

MemberRemovalReport ServerInternal::removeMember(const std::string& tenant_id, const std::string& account_id,
                                                 const std::string& actor) {
  MemberRemovalReport report = newMemberRemovalReport(account_id);
  // A self-hosted tenant keeps its store on its own box: nothing to strip here.
  const std::optional<control::Tenant> tenant = control_.Tenant(tenant_id);
  const bool strip = !(tenant && tenant->SelfHosted());
  if (strip) {
    try {
      removeMemberArtifacts(tenant_id, account_id, actor, report);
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
      removeMemberArtifacts(tenant_id, account_id, actor, report);
    } catch (const base::Error& e) {
      // The member is gone already; whatever this pass missed is caught by
      // the departure check of the next stamp of that object.
      base::Log("second strip pass for removed member {} in tenant {}: {}", account_id, tenant_id,
                e.what());
    }
  }
  return report;
}

void ServerInternal::removeMemberArtifacts(const std::string& tenant_id, const std::string& account_id,
                                           const std::string& actor, MemberRemovalReport& report) {
  control::Lease lease = manager_.Acquire(tenant_id);
  store::Store& st = lease.Store();

  store::OnCallStrip strip;
  // A failed step is still audited and reported for what it did, then its
  // error ends the pass.
  std::exception_ptr failed;
  try {
    strip = st.StripAccountFromOnCall(account_id, base::UnixSeconds(now_()));
  } catch (const store::OnCallStripError& e) {
    strip = e.Done();
    failed = std::current_exception();
  }
  auditStrip(tenant_id, actor, account_id, strip);
  store::OnCallStrip merged{std::move(report.schedules), std::move(report.escalations),
                            std::move(report.overrides)};
  merged.Merge(strip);
  report.schedules = std::move(merged.Schedules);
  report.escalations = std::move(merged.Escalations);
  report.overrides = std::move(merged.Overrides);
  if (failed) std::rethrow_exception(failed);

  std::vector<store::CreatedObject> disabled;
  try {
    disabled = st.DisableOutboundCreatedBy(account_id);
  } catch (const store::OutboundDisableError& e) {
    disabled = e.Done();
    failed = std::current_exception();
  }
  for (store::CreatedObject& obj : disabled) {
    audit(tenant_id, actor, obj.Kind + ".disable.cascade", createdObjectDetail(obj));
    report.disabled.push_back(std::move(obj));
  }
  if (failed) std::rethrow_exception(failed);

  const std::int64_t views = st.DeletePrivateViewsCreatedBy(account_id);
  if (views > 0) audit(tenant_id, actor, "view.delete.cascade", account_id + " " + std::to_string(views));

  for (store::CreatedObject& source : st.SourcesCreatedBy(account_id)) {
    if (containsCreated(report.sources, source)) continue;
    audit(tenant_id, actor, "source.creator.removed", source.Project + "/" + source.Name);
    report.sources.push_back(std::move(source));
  }
}

void ServerInternal::auditStrip(const std::string& tenant_id, const std::string& actor, const std::string& account_id,
                                const store::OnCallStrip& strip) {
  for (const std::string& s : strip.Schedules) audit(tenant_id, actor, "oncall.schedule.strip", s + " " + account_id);
  for (const std::string& s : strip.Escalations) {
    audit(tenant_id, actor, "rule.escalation.strip", s + " " + account_id);
  }
  for (const std::string& s : strip.Overrides) audit(tenant_id, actor, "oncall.override.strip", s + " " + account_id);
}

}  // namespace vn::server
