// What a departing member was taken out of and what of theirs was switched
// off or listed: the answer of a member removal, built up by the passes of
// the removal cascade (Departures::RemoveArtifacts).
//
//   MemberRemovalReport report = newMemberRemovalReport(account_id);
//   departures.RemoveArtifacts(tenant_id, account_id, actor, report);
//   if (!report.empty()) httpx::WriteJSON(w, 200, report);
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <vector>

#include "store/created_objects.h"
#include "valid/record.h"

namespace vn::departures {

// Every list is written as a JSON array, never null. Schedules, escalations
// and overrides name the object as its project, "/" and its name.
struct MemberRemovalReport {
  std::string removed;                    // the departing account's ID
  std::vector<std::string> schedules;     // schedules whose layers lost the account
  std::vector<std::string> escalations;   // rules whose escalation ladder lost it
  std::vector<std::string> overrides;     // schedules whose unfinished overrides of it went
  std::vector<store::CreatedObject> disabled;  // endpoints and actions switched off
  std::vector<store::CreatedObject> sources;   // sources the account created (kept)

  // True when all five lists are empty (`removed` does not count).
  bool empty() const;
  static const valid::Fields<MemberRemovalReport>& Describe();
};

// A report for `account_id` with five empty lists.
MemberRemovalReport newMemberRemovalReport(std::string account_id);

// Whether `list` holds an object of the same kind, project, ID and name.
bool containsCreated(const std::vector<store::CreatedObject>& list, const store::CreatedObject& obj);

}  // namespace vn::departures
