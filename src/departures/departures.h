// Departures: what leaving a tenant does to the objects a member had there
// (the removal cascade), and the departures of a deleted account, run in
// every tenant the account leaves, once before and once after the
// deletion, with the durable debts a failed pass leaves behind. A debt is
// retried by the hourly prune until its pass succeeds or its tenant is gone
// or self-hosted. The member routes and the prune loop share one
// Departures, which the API server owns.
//
//   MemberRemovalReport report = newMemberRemovalReport(account_id);
//   departures.RemoveArtifacts(tenant_id, account_id, actor, report);
//   ...
//   departures.RetryOwed();   // the prune loop, hourly
//
// Thread-safety: a Departures is immutable once built; its operations may
// run on any number of threads at once (each pass leases its tenant's
// store, and the debts are rows of the control database).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "departures/removal_report.h"

namespace vn::control {
class Control;
class Manager;
struct OwedDeparture;
}  // namespace vn::control

namespace vn::store {
struct OnCallStrip;
}  // namespace vn::store

namespace vn::departures {

// Writes one audit entry of `tenant_id` as `actor`. Never throws: an entry
// that cannot be written is the writer's to keep.
using AuditWriter = std::function<void(const std::string& tenant_id, const std::string& actor,
                                       const std::string& action, const std::string& detail)>;

class Departures {
 public:
  // Over `control` and `manager`, which must outlive the Departures; `now`
  // is the daemon's clock and `audit` writes its audit entries.
  Departures(control::Control& control, control::Manager& manager, base::ClockFn now, AuditWriter audit);
  Departures(const Departures&) = delete;
  Departures& operator=(const Departures&) = delete;

  // One cascade pass into `report`: leases the tenant's store, takes the
  // account off on-call duty, switches off its endpoints and actions, deletes
  // its private views and lists its sources, auditing each step as `actor`.
  // What a failed step had done is audited and in the report before its
  // error is thrown; later steps do not run.
  void RemoveArtifacts(const std::string& tenant_id, const std::string& account_id, const std::string& actor,
                       MemberRemovalReport& report) const;

  // Plans the deletion (throws control::ErrLastOwner or a read error before
  // anything runs) and runs one cascade pass in every retained tenant that
  // is not self-hosted, answering each one's report by tenant ID. A failed
  // pass is logged and owed (OweDeparture); a failure to record the debt is
  // thrown, and later tenants are not visited.
  std::map<std::string, MemberRemovalReport> FirstPass(const std::string& account_id) const;

  // The second pass in one tenant, into the first pass's report (or a fresh
  // one); a failure is logged and owed. Never throws.
  void SecondPass(const std::string& tenant_id, const std::string& account_id,
                  std::optional<MemberRemovalReport> report) const;

  // Runs the removal cascade again for every owed departure of a deleted
  // account, oldest debt first, one after the other, with the account as
  // actor; a debt is settled when its pass succeeds or its tenant is really
  // gone or self-hosted. A tenant that cannot be read keeps its debt.
  // Failures are logged, never thrown.
  void RetryOwed() const;

 private:
  // The audit entries of a strip: one per schedule, ladder and override
  // entry, detail "<entry> <account>".
  void auditStrip(const std::string& tenant_id, const std::string& actor, const std::string& account_id,
                  const store::OnCallStrip& strip) const;
  // Drops a debt whose pass ran or is no longer owed; a failure is logged
  // and the debt kept for the next run. Never throws.
  void settle(const control::OwedDeparture& debt) const;

  control::Control& control_;
  control::Manager& manager_;
  const base::ClockFn now_;
  const AuditWriter audit_;
};

}  // namespace vn::departures
