/*
 * Gives the report its behaviour: the emptiness test, the table of JSON field names, a constructor
 * that sets only the account, and a lookup by full identity over created objects.
 */
#include "departures/removal_report.h"

#include <utility>

namespace vn::departures {

bool MemberRemovalReport::empty() const {
  return schedules.empty() && escalations.empty() && overrides.empty() && disabled.empty() && sources.empty();
}

const valid::Fields<MemberRemovalReport>& MemberRemovalReport::Describe() {
  // A function-local static, built once on the first call; C++ makes that initialisation
  // thread-safe.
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

bool containsCreated(const std::vector<store::CreatedObject>& list, const store::CreatedObject& obj) {
  for (const store::CreatedObject& o : list) {
    // All four fields must match, so the same ID under another name does not count.
    if (o.Kind == obj.Kind && o.Project == obj.Project && o.ID == obj.ID && o.Name == obj.Name) return true;
  }
  return false;
}

}  // namespace vn::departures
