// On-call schedules and overrides as the tenant store keeps and answers
// them. The reads and writes are operations of Store (CreateOnCallSchedule,
// ResolveOnCall, OnCallForSchedule, ...).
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

}  // namespace vn::store
