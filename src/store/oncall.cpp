// On-call schedules: create, update, delete and the reads. A schedule's
// definition is stored as JSON beside its name; the name column is the
// only source of the name.
#include "store/oncall.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/read_scope.h"
#include "store/object_cap.h"
#include "store/oncall_internal.h"
#include "store/rules.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Thrown by create and update when the name is already taken in the project. This holds whether
// the pre-check sees the name or the insert or update hits the unique constraint.
const base::Error ErrScheduleExists = base::Error::Sentinel("store: schedule already exists");

namespace {

// The trailing space lets callers append a WHERE clause directly. The column order is the one
// scanSchedule reads by index: 0 id, 1 name, 2 definition, 3 and 4 times.
constexpr const char* kScheduleSelect =
    "SELECT id, name, definition_json, created_at, updated_at FROM oncall_schedules ";

OnCallScheduleInfo scanSchedule(const dialect::Row& r) {
  OnCallScheduleInfo info;
  // Only the base part of info is assigned, with the name taken from column 1. Any name in the
  // stored JSON is discarded.
  static_cast<config::OnCallSchedule&>(info) = decodeStoredSchedule(r.Text(2), r.Text(1));
  info.ID = r.Text(0);
  info.CreatedAt = r.Int(3);
  info.UpdatedAt = r.Int(4);
  return info;
}

// The names, in name order, of the project's rules whose escalation levels
// name the schedule `name`.
std::vector<std::string> rulesNamingSchedule(dialect::Executor& tx, std::string_view project,
                                             std::string_view name) {
  // rulesReferencing walks the project's rules with this predicate. A rule matches when any of its
  // escalation levels lists the schedule by name.
  return rulesReferencing(tx, project, [&](const config::Rule& rule) {
    return std::ranges::any_of(rule.escalations, [&](const config::EscalationLevel& level) {
      return std::ranges::find(level.schedules, name) != level.schedules.end();
    });
  });
}

void refuseReferencedSchedule(dialect::Executor& tx, std::string_view project, std::string_view name) {
  std::vector<std::string> rules = rulesNamingSchedule(tx, project, name);
  // The error carries the blocking rules' names, so a caller can say which rules to change first.
  if (!rules.empty()) throw ReferencedError("oncall_schedule", std::move(rules));
}

}  // namespace

std::string encodeStoredSchedule(const config::OnCallSchedule& schedule) {
  // Works on a copy with the name cleared, so the stored JSON never holds a name that could
  // disagree with the name column.
  config::OnCallSchedule blank = schedule;
  blank.name.clear();
  return base::EncodeJSON(valid::ToJSON(blank), base::JsonForm::kStored);
}

config::OnCallSchedule decodeStoredSchedule(std::string_view definition_json, std::string_view name) {
  config::OnCallSchedule schedule;
  // A malformed definition throws here, so a row with a corrupt definition fails every read that
  // decodes it.
  valid::Decode(definition_json, schedule);
  schedule.name = std::string(name);
  return schedule;
}

// For example, refEntry("web", "primary") gives "web/primary".
std::string refEntry(std::string_view project, std::string_view name) {
  std::string entry(project);
  entry += '/';
  entry += name;
  return entry;
}

base::JsonValue OnCallScheduleInfoJSON(const OnCallScheduleInfo& info) {
  base::JsonValue out = base::JsonValue::Object();
  out.Add("id", base::JsonValue::String(info.ID));
  // The model's keys are copied between id and the times, so the output reads id, model keys,
  // created_at, updated_at.
  base::JsonValue model = valid::ToJSON(static_cast<const config::OnCallSchedule&>(info));
  for (const base::JsonValue::Member& m : model.Members()) out.Add(m.Key(), m.Value());
  out.Add("created_at", base::JsonValue::Int(info.CreatedAt));
  out.Add("updated_at", base::JsonValue::Int(info.UpdatedAt));
  return out;
}

std::string Store::CreateOnCallSchedule(std::string_view project, const config::OnCallSchedule& schedule,
                                        std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // The lock is taken before the cap count and the name check, so both read under it.
  internals().lockProjectBestEffort(tx, project);
  // The cap first: a full project answers the cap even for a taken name.
  schedulesPerProjectCap(project).check(tx);
  // The pre-check answers the common case. The catch on the insert below covers a name taken
  // between the check and the write.
  if (tx.QueryOne("SELECT 1 FROM oncall_schedules WHERE project = ? AND name = ?", {project, schedule.name})) {
    throw ErrScheduleExists;
  }
  std::string id = credential::randomHex(16);
  try {
    tx.Exec("INSERT INTO oncall_schedules (id, project, name, definition_json, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {id, project, schedule.name, encodeStoredSchedule(schedule), now, now});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e)) throw ErrScheduleExists;
    throw;
  }
  tx.Commit();
  return id;
}

bool Store::UpdateOnCallSchedule(std::string_view project, std::string_view id,
                                 const config::OnCallSchedule& schedule, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  internals().lockProjectBestEffort(tx, project);
  std::optional<dialect::Row> current =
      tx.QueryOne("SELECT name FROM oncall_schedules WHERE id = ? AND project = ?", {id, project});
  // An ID that exists in another project is treated like a missing one.
  if (!current) return false;
  const std::string old_name = current->Text(0);
  // The name is checked only on a rename. Rules point at schedules by name, so renaming one that a
  // rule names is refused rather than leaving the rule pointing at nothing. Keeping the name skips
  // both checks.
  if (schedule.name != old_name) {
    if (tx.QueryOne("SELECT 1 FROM oncall_schedules WHERE project = ? AND name = ? AND id <> ?",
                    {project, schedule.name, id})) {
      throw ErrScheduleExists;
    }
    refuseReferencedSchedule(tx, project, old_name);
  }
  try {
    tx.Exec("UPDATE oncall_schedules SET name = ?, definition_json = ?, updated_at = ? WHERE id = ? AND project = ?",
            {schedule.name, encodeStoredSchedule(schedule), now, id, project});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e)) throw ErrScheduleExists;
    throw;
  }
  tx.Commit();
  return true;
}

bool Store::DeleteOnCallSchedule(std::string_view project, std::string_view id) {
  dialect::Tx tx = db_->Begin();
  internals().lockProjectBestEffort(tx, project);
  std::optional<dialect::Row> current =
      tx.QueryOne("SELECT name FROM oncall_schedules WHERE id = ? AND project = ?", {id, project});
  if (!current) return false;
  // A schedule still named by a rule is never deleted. Its overrides are removed in the same
  // transaction, so none outlive it.
  refuseReferencedSchedule(tx, project, current->Text(0));
  tx.Exec("DELETE FROM oncall_schedules WHERE id = ? AND project = ?", {id, project});
  tx.Exec("DELETE FROM oncall_overrides WHERE schedule_id = ?", {id});
  tx.Commit();
  return true;
}

std::vector<OnCallScheduleInfo> Store::ListOnCallSchedules(std::string_view project) {
  std::vector<OnCallScheduleInfo> out;
  for (const dialect::Row& r :
       dialect::ReadScope::On(*db_).Query(std::string(kScheduleSelect) + "WHERE project = ?", {project})) {
    out.push_back(scanSchedule(r));
  }
  // Byte order on both engines, whatever the database's collation.
  std::sort(out.begin(), out.end(),
            [](const OnCallScheduleInfo& a, const OnCallScheduleInfo& b) { return a.name < b.name; });
  return out;
}

std::optional<OnCallScheduleInfo> Store::GetOnCallSchedule(std::string_view project, std::string_view id) {
  std::optional<dialect::Row> r = dialect::ReadScope::On(*db_).QueryOne(
      std::string(kScheduleSelect) + "WHERE id = ? AND project = ?", {id, project});
  // Empty both for an unknown ID and for one belonging to another project.
  if (!r) return std::nullopt;
  return scanSchedule(*r);
}

}  // namespace vn::store
