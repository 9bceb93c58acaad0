// On-call schedules and overrides as the tenant store keeps and answers
// them, and the record of what taking a departed account off duty changed.
// The reads and writes are operations of Store (CreateOnCallSchedule,
// ResolveOnCall, OnCallForSchedule, StripAccountFromOnCall, ...).
//
//   std::string id = store.CreateOnCallSchedule("web", schedule, now);
//   store.CreateOnCallOverride("web", id, "acc_b", now, now + 3600, "acc_a", now);
//   std::optional<OnCallStatus> who = store.ResolveOnCall("web", id, now);
//   // who->AccountID == "acc_b", who->Via == "override"
//
// Nothing here is precomputed: who is on call is worked out on every read
// from the stored definition and the overrides.
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/oncall.h"
#include "valid/record.h"

namespace vn::store {

// "store: schedule already exists": the name is taken by another schedule
// of the same project.
extern const base::Error ErrScheduleExists;

// A schedule as read: the model with its name from the row (a name inside
// the stored definition is ignored), plus its row's ID and times.
struct OnCallScheduleInfo : config::OnCallSchedule {
  std::string ID;             // 32 lowercase hex characters
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t UpdatedAt = 0;  // Unix seconds; set on every update
};

// The JSON of a schedule: id, the model's keys (name, timezone and layers,
// the last two left out when empty), created_at, updated_at.
base::JsonValue OnCallScheduleInfoJSON(const OnCallScheduleInfo& info);

// One override: the account is on call over [StartsAt, EndsAt).
struct OnCallOverride {
  std::string ID;
  std::string AccountID;
  std::int64_t StartsAt = 0;  // Unix seconds, inclusive
  std::int64_t EndsAt = 0;    // Unix seconds, exclusive
  std::string CreatedBy;      // account ID of the creator; empty: unknown (JSON leaves it out)
  std::int64_t CreatedAt = 0;  // Unix seconds

  static const valid::Fields<OnCallOverride>& Describe();
};

// Who is on call for a schedule at an instant.
struct OnCallStatus {
  bool OnCall = false;
  std::string AccountID;  // empty when nobody is
  // "override" when an override answered, else the answering layer's label;
  // empty when nobody is.
  std::string Via;

  static const valid::Fields<OnCallStatus>& Describe();
};

// What taking an account off duty changed. Each entry is the project's
// name, "/" and the object's name, in the order the objects were changed
// (by project, then name).
struct OnCallStrip {
  std::vector<std::string> Schedules;    // schedules whose layers lost the account
  std::vector<std::string> Escalations;  // rules whose escalation ladder lost it
  std::vector<std::string> Overrides;    // schedules whose unfinished overrides of it went

  // Appends each entry of `other`'s lists that the matching list here does
  // not hold yet, in `other`'s order, after the entries already here.
  void Merge(const OnCallStrip& other);

  static const valid::Fields<OnCallStrip>& Describe();
};

// A strip that failed part-way. Its text is the failure's; the failure
// stays in the chain (Is/As find it), and Done() holds what had already
// been changed before it.
class OnCallStripError : public base::Error {
 public:
  OnCallStripError(const base::Error& cause, OnCallStrip done);

  const OnCallStrip& Done() const { return done_; }
  VN_ERROR_CLONE(OnCallStripError)

 private:
  OnCallStrip done_;
};

}  // namespace vn::store
