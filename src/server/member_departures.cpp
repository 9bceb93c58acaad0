// Departures of a deleted account: the removal cascade run in every tenant
// the account leaves, once before and once after the deletion, and the
// durable debts that a failed pass leaves behind. A debt is retried by the
// hourly prune until its pass succeeds or its tenant is gone or self-hosted.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "control/account_lifecycle.h"
#include "control/control.h"
#include "server/member_removal.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

std::map<std::string, MemberRemovalReport> ServerInternal::departAccountFirstPass(const std::string& account_id) {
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
      removeMemberArtifacts(tenant_id, account_id, account_id, report);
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

void ServerInternal::departAccountSecondPass(const std::string& tenant_id, const std::string& account_id,
                                             std::optional<MemberRemovalReport> report) {
  // The first pass's report keeps the sources it audited from being audited
  // a second time.
  MemberRemovalReport into = report ? std::move(*report) : newMemberRemovalReport(account_id);
  try {
    removeMemberArtifacts(tenant_id, account_id, account_id, into);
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

void Server::RetryOwedDepartures() {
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
      internals().settleOwedDeparture(debt);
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
      internals().removeMemberArtifacts(debt.TenantID, debt.AccountID, debt.AccountID, report);
    } catch (const base::Error& e) {
      base::Log("owed departure {} in tenant {} still fails: {}", debt.AccountID, debt.TenantID,
                e.what());
      continue;
    }
    internals().settleOwedDeparture(debt);
  }
}

void ServerInternal::settleOwedDeparture(const control::OwedDeparture& debt) {
  try {
    control_.SettleDeparture(debt.TenantID, debt.AccountID);
  } catch (const base::Error& e) {
    // The debt stays and the next hourly run settles it; its pass is
    // harmless to repeat.
    base::Log("settle owed departure {} in tenant {}: {}", debt.AccountID, debt.TenantID, e.what());
  }
}

}  // namespace vn::server
