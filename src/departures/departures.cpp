// The removal cascade and the departures of a deleted account. The cascade
// runs on either side of a membership removal, so that whatever the member
// created or pointed while the first pass ran is caught by the second,
// which runs once the member can no longer act.
#include "departures/departures.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "control/account_lifecycle.h"
#include "control/audit_details.h"
#include "control/control.h"
#include "control/manager.h"
#include "store/oncall.h"
#include "store/store.h"

namespace vn::departures {

Departures::Departures(control::Control& control, control::Manager& manager, base::ClockFn now, AuditWriter audit)
    : control_(control),
      manager_(manager),
      now_(now ? std::move(now) : base::WallClock()),
      audit_(std::move(audit)) {}

void Departures::RemoveArtifacts(const std::string& tenant_id, const std::string& account_id,
                                 const std::string& actor, MemberRemovalReport& report) const {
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
    audit_(tenant_id, actor, obj.Kind + ".disable.cascade", control::createdObjectDetail(obj));
    report.disabled.push_back(std::move(obj));
  }
  if (failed) std::rethrow_exception(failed);

  const std::int64_t views = st.DeletePrivateViewsCreatedBy(account_id);
  if (views > 0) audit_(tenant_id, actor, "view.delete.cascade", account_id + " " + std::to_string(views));

  for (store::CreatedObject& source : st.SourcesCreatedBy(account_id)) {
    if (containsCreated(report.sources, source)) continue;
    audit_(tenant_id, actor, "source.creator.removed", source.Project + "/" + source.Name);
    report.sources.push_back(std::move(source));
  }
}

void Departures::auditStrip(const std::string& tenant_id, const std::string& actor, const std::string& account_id,
                            const store::OnCallStrip& strip) const {
  for (const std::string& s : strip.Schedules) audit_(tenant_id, actor, "oncall.schedule.strip", s + " " + account_id);
  for (const std::string& s : strip.Escalations) {
    audit_(tenant_id, actor, "rule.escalation.strip", s + " " + account_id);
  }
  for (const std::string& s : strip.Overrides) audit_(tenant_id, actor, "oncall.override.strip", s + " " + account_id);
}

std::map<std::string, MemberRemovalReport> Departures::FirstPass(const std::string& account_id) const {
  const control::AccountDeletion plan = control_.PlanAccountDeletion(account_id);
  std::map<std::string, MemberRemovalReport> reports;
  // Erased tenants get no pass: the deletion takes their stores whole.
  for (const std::string& tenant_id : plan.Retained) {
    // A failed read must not pass for a self-hosted tenant (which would skip
    // the pass without a debt): it is thrown, and the deletion stops here.
    const std::optional<control::Tenant> tenant = control_.Tenant(tenant_id);
    if (tenant && tenant->SelfHosted()) continue;
    MemberRemovalReport& report = reports.emplace(tenant_id, newMemberRemovalReport(account_id)).first->second;
    try {
      RemoveArtifacts(tenant_id, account_id, account_id, report);
    } catch (const base::Error& e) {
      base::Log("strip deleting account {} from tenant {} (owed, retried hourly): {}", account_id,
                tenant_id, e.what());
      // A debt that cannot be recorded would be forgotten once the account
      // is gone, so the deletion stops while the account still exists.
      control_.OweDeparture(tenant_id, account_id, base::UnixSeconds(now_()));
    }
  }
  return reports;
}

void Departures::SecondPass(const std::string& tenant_id, const std::string& account_id,
                            std::optional<MemberRemovalReport> report) const {
  // The first pass's report keeps the sources it audited from being audited
  // a second time.
  MemberRemovalReport into = report ? std::move(*report) : newMemberRemovalReport(account_id);
  try {
    RemoveArtifacts(tenant_id, account_id, account_id, into);
  } catch (const base::Error& e) {
    base::Log("second strip pass for deleted account {} in tenant {} (owed, retried hourly): {}",
              account_id, tenant_id, e.what());
    try {
      control_.OweDeparture(tenant_id, account_id, base::UnixSeconds(now_()));
    } catch (const base::Error& owe) {
      // The account is deleted already; nothing is left to refuse.
      base::Log("record owed departure {} in tenant {}: {}", account_id, tenant_id, owe.what());
    }
  }
}

void Departures::RetryOwed() const {
  std::vector<control::OwedDeparture> debts;
  try {
    debts = control_.OwedDepartures();
  } catch (const base::Error& e) {
    base::Log("list owed departures: {}", e.what());
    return;
  }
  for (const control::OwedDeparture& debt : debts) {
    // An unreadable tenant is not a gone one: settling it then would drop
    // the departure for good while the account's objects stay live.
    std::optional<control::Tenant> tenant;
    try {
      tenant = control_.Tenant(debt.TenantID);
    } catch (const base::Error& e) {
      base::Log("owed departure {} in tenant {} still fails: {}", debt.AccountID, debt.TenantID,
                e.what());
      continue;
    }
    if (!tenant || tenant->SelfHosted()) {
      settle(debt);
      continue;
    }
    // Debts are owed for deleted accounts only. One whose account is still
    // a member was left by a deletion that failed after its first pass (a
    // concurrent demotion made the account the last owner, say): the person
    // stays, so nothing of theirs may be switched off. The debt waits; should
    // the account leave later, the pass runs then.
    try {
      if (control_.Membership(debt.AccountID, debt.TenantID)) continue;
    } catch (const base::Error& e) {
      base::Log("owed departure {} in tenant {} still fails: {}", debt.AccountID, debt.TenantID, e.what());
      continue;
    }
    MemberRemovalReport report = newMemberRemovalReport(debt.AccountID);
    try {
      RemoveArtifacts(debt.TenantID, debt.AccountID, debt.AccountID, report);
    } catch (const base::Error& e) {
      base::Log("owed departure {} in tenant {} still fails: {}", debt.AccountID, debt.TenantID,
                e.what());
      continue;
    }
    settle(debt);
  }
}

void Departures::settle(const control::OwedDeparture& debt) const {
  try {
    control_.SettleDeparture(debt.TenantID, debt.AccountID);
  } catch (const base::Error& e) {
    // The debt stays and the next hourly run settles it; its pass is
    // harmless to repeat.
    base::Log("settle owed departure {} in tenant {}: {}", debt.AccountID, debt.TenantID, e.what());
  }
}

}  // namespace vn::departures
