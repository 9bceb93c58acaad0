// On-call overrides and the resolution of who is on call: the most recently
// created override active at the instant wins, whatever the overlap; with
// none, the schedule's rotation answers.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/oncall.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/read_scope.h"
#include "store/object_cap.h"
#include "store/oncall.h"
#include "store/oncall_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

const valid::Fields<OnCallOverride>& OnCallOverride::Describe() {
  // Built once on first use. "omitempty" drops created_by from the JSON when CreatedBy is empty.
  static const valid::Fields<OnCallOverride> fields{
      {&OnCallOverride::ID, "id"},
      {&OnCallOverride::AccountID, "account_id"},
      {&OnCallOverride::StartsAt, "starts_at"},
      {&OnCallOverride::EndsAt, "ends_at"},
      {&OnCallOverride::CreatedBy, "created_by,omitempty"},
      {&OnCallOverride::CreatedAt, "created_at"},
  };
  return fields;
}

const valid::Fields<OnCallStatus>& OnCallStatus::Describe() {
  // account_id and via are left out when empty, so a nobody-on-call status encodes as on_call
  // false alone.
  static const valid::Fields<OnCallStatus> fields{
      {&OnCallStatus::OnCall, "on_call"},
      {&OnCallStatus::AccountID, "account_id,omitempty"},
      {&OnCallStatus::Via, "via,omitempty"},
  };
  return fields;
}

std::optional<std::string> Store::CreateOnCallOverride(std::string_view project, std::string_view schedule_id,
                                                       std::string_view account_id, std::int64_t starts_at,
                                                       std::int64_t ends_at, std::string_view created_by,
                                                       std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  // The sequence row serialises override creations of the tenant, which
  // makes the cap count and the insert one step and keeps created_seq
  // increasing in creation order.
  const std::int64_t seq = internals().nextSeq(tx);
  try {
    // Checks that the schedule is this project's and that its current-or-upcoming overrides are
    // below the cap. A QuotaError propagates, and the transaction is never committed.
    internals().overrideScheduleOpen(tx, project, schedule_id, now);
  } catch (const base::Error& e) {
    // ErrNoRows means the schedule is not in this project, reported as nullopt. Every other error
    // is rethrown.
    if (e.Is(dialect::ErrNoRows)) return std::nullopt;
    throw;
  }
  std::string id = credential::randomHex(16);
  // created_seq stores the number taken above, which resolveOnCall uses to order overrides created
  // in the same second.
  tx.Exec("INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_by, created_at, "
          "created_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {id, schedule_id, account_id, starts_at, ends_at, created_by, now, seq});
  tx.Commit();
  return id;
}

std::optional<std::vector<OnCallOverride>> Store::ListOnCallOverrides(std::string_view project,
                                                                     std::string_view schedule_id,
                                                                     std::int64_t now) {
  // nullopt tells a missing or foreign schedule apart from one that simply has no overrides.
  if (!db_->QueryOne("SELECT 1 FROM oncall_schedules WHERE id = ? AND project = ?", {schedule_id, project})) {
    return std::nullopt;
  }
  std::vector<OnCallOverride> out;
  for (const dialect::Row& r :
       db_->Query("SELECT id, account_id, starts_at, ends_at, created_by, created_at FROM oncall_overrides "
                  "WHERE schedule_id = ? AND ends_at > ? ORDER BY starts_at, id",
                  {schedule_id, now})) {
    OnCallOverride o;
    o.ID = r.Text(0);
    o.AccountID = r.Text(1);
    o.StartsAt = r.Int(2);
    o.EndsAt = r.Int(3);
    // A NULL created_by reads as empty, which the JSON then leaves out.
    if (!r.IsNull(4)) o.CreatedBy = r.Text(4);
    o.CreatedAt = r.Int(5);
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<std::string> Store::OnCallOverrideAccount(std::string_view project, std::string_view schedule_id,
                                                        std::string_view override_id) {
  // The join on the schedule's project makes an override of another project's schedule read as
  // absent.
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT o.account_id FROM oncall_overrides o JOIN oncall_schedules s ON s.id = o.schedule_id "
                    "WHERE o.id = ? AND o.schedule_id = ? AND s.project = ?",
                    {override_id, schedule_id, project});
  if (!r) return std::nullopt;
  return r->Text(0);
}

bool Store::DeleteOnCallOverride(std::string_view project, std::string_view schedule_id,
                                 std::string_view override_id) {
  // The subquery keeps the delete to a schedule of this project, which is why schedule_id is bound
  // twice. It returns false when no row matched.
  return db_->Exec("DELETE FROM oncall_overrides WHERE id = ? AND schedule_id = ? AND schedule_id IN "
                   "(SELECT id FROM oncall_schedules WHERE id = ? AND project = ?)",
                   {override_id, schedule_id, schedule_id, project})
             .rows_affected > 0;
}

OnCallStatus StoreInternal::resolveOnCall(std::string_view schedule_id, const config::OnCallSchedule& schedule,
                                          std::int64_t now) {
  // Among overlapping overrides the one created last is on call; the change
  // number orders those created in the same second (the ID only breaks ties
  // between rows an old store numbered alike).
  std::optional<dialect::Row> active = dialect::ReadScope::On(*db_).QueryOne(
      "SELECT account_id FROM oncall_overrides WHERE schedule_id = ? AND starts_at <= ? AND ends_at > ? "
                    "ORDER BY created_at DESC, created_seq DESC, id DESC LIMIT 1",
                    {schedule_id, now, now});
  if (active) return {true, active->Text(0), "override"};
  // With no active override, the rotation answers and its layer label becomes Via.
  config::OnCallAnswer who = schedule.OnCallAt(config::Instant{std::chrono::seconds(now)});
  // A default OnCallStatus: OnCall false, with an empty account and Via.
  if (!who.on_call) return {};
  return {true, who.account_id, who.layer};
}

std::optional<OnCallStatus> Store::ResolveOnCall(std::string_view project, std::string_view schedule_id,
                                                 std::int64_t now) {
  // GetOnCallSchedule checks the project, so another project's schedule ID gives nullopt.
  std::optional<OnCallScheduleInfo> schedule = GetOnCallSchedule(project, schedule_id);
  if (!schedule) return std::nullopt;
  return internals().resolveOnCall(schedule_id, *schedule, now);
}

std::optional<std::string> Store::OnCallForSchedule(std::string_view project, std::string_view name,
                                                    std::int64_t now) {
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT id, definition_json FROM oncall_schedules WHERE project = ? AND name = ?", {project, name});
  if (!r) return std::nullopt;
  const std::string id = r->Text(0);
  // The row's name is passed in, because the stored definition holds none.
  OnCallStatus who = internals().resolveOnCall(id, decodeStoredSchedule(r->Text(1), name), now);
  // nullopt both when no schedule has that name and when nobody is on call. Callers cannot tell
  // the two apart.
  if (!who.OnCall) return std::nullopt;
  return std::move(who.AccountID);
}

}  // namespace vn::store
