// Where an account stands in the tenant's on-call set-up: schedule layers,
// escalation ladders and overrides. These read and decode every schedule or
// rule of the tenant; they serve rare membership changes.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/rule.h"
#include "dialect/database.h"
#include "store/oncall.h"
#include "store/oncall_internal.h"
#include "store/rules_internal.h"
#include "store/store.h"

namespace vn::store {
namespace {

// Linear search; every caller passes a single decoded definition's list of account IDs.
bool listed(const std::vector<std::string>& ids, std::string_view account_id) {
  return std::ranges::find(ids, account_id) != ids.end();
}

}  // namespace

// Reads every schedule of every project and sorts the rows by (project, name). It then decodes
// each one and keeps those whose participants include the account, as project/name entries. One
// check per row means an account named several times in a schedule still yields one entry. The
// first definition that fails to decode aborts the whole read, with the error naming that
// schedule.
std::vector<std::string> Store::OnCallSchedulesReferencingAccount(std::string_view account_id) {
  struct Row {
    std::string project, name, definition;
    // Orders by project and name only; the definition plays no part in sorting.
    bool operator<(const Row& o) const { return std::tie(project, name) < std::tie(o.project, o.name); }
  };
  std::vector<Row> rows;
  for (const dialect::Row& r : db_->Query("SELECT project, name, definition_json FROM oncall_schedules")) {
    rows.push_back({r.Text(0), r.Text(1), r.Text(2)});
  }
  // (project, name) byte order, whatever the database collates.
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> out;
  for (const Row& row : rows) {
    config::OnCallSchedule schedule;
    try {
      schedule = decodeStoredSchedule(row.definition, row.name);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: schedule {}/{}", row.project, row.name);
    }
    if (listed(schedule.Participants(), account_id)) out.push_back(refEntry(row.project, row.name));
  }
  return out;
}

// Like the schedule read, but for rules' escalation account references. Here the rows are not
// sorted, so entries come out in the database's row order. One check per rule means duplicates
// within a ladder give one entry.
std::vector<std::string> Store::EscalationAccountRefs(std::string_view account_id) {
  std::vector<std::string> out;
  for (const dialect::Row& r : db_->Query("SELECT project, name, definition_json FROM rules")) {
    const std::string project = r.Text(0);
    const std::string name = r.Text(1);
    config::Rule rule;
    try {
      rule = decodeStoredRule(r.Text(2), name);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: rule {}/{}", project, name);
    }
    if (listed(rule.AccountRefs(), account_id)) out.push_back(refEntry(project, name));
  }
  return out;
}

// Lists the schedules that hold an override for the account which ends after `now`. So an override
// ending exactly at `now` is not counted. Sorting here gives byte order regardless of the
// database's collation.
std::vector<std::string> Store::OnCallOverridesReferencingAccount(std::string_view account_id, std::int64_t now) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const dialect::Row& r :
       db_->Query("SELECT DISTINCT s.project, s.name FROM oncall_overrides o "
                  "JOIN oncall_schedules s ON s.id = o.schedule_id WHERE o.account_id = ? AND o.ends_at > ?",
                  {account_id, now})) {
    rows.emplace_back(r.Text(0), r.Text(1));
  }
  // (project, name) byte order, whatever the database collates.
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> out;
  // Guards against a repeated (project, name) pair producing two identical entries.
  std::set<std::string> seen;
  for (const auto& [project, name] : rows) {
    std::string entry = refEntry(project, name);
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  }
  return out;
}

// Deletes every override of the account, whether ended or not, and returns how many rows went.
std::int64_t Store::DeleteOnCallOverridesForAccount(std::string_view account_id) {
  return db_->Exec("DELETE FROM oncall_overrides WHERE account_id = ?", {account_id}).rows_affected;
}

}  // namespace vn::store
