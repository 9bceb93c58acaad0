// On-call schedules: who of a project is on call at an instant.
//
//   OnCallSchedule s{.name = "primary", .timezone = "Europe/Berlin", .layers = {{
//       .participants = {"acc_a", "acc_b"}, .rotation_start = 1767600000, .shift_minutes = 1440}}};
//   if (!s.Validate().empty()) { ... refuse ... }
//   OnCallAnswer who = s.OnCallAt(std::chrono::system_clock::now());
//   if (who.on_call) page(who.account_id);
//
// A schedule is a stack of layers, the bottom one first. Each layer rotates
// its participants through fixed-length shifts counted in wall-clock minutes
// of the schedule's zone from `rotation_start`, so a daily shift hands over
// at the same local time on both sides of a daylight-saving change. A layer
// may be limited to a daily window on chosen weekdays; a later layer covers
// the ones before it whenever it has someone on call. Overrides are not part
// of this model: the store asks OnCallAt after its own overrides.
//
// The records are also the schedule's JSON form (valid::Decode, ToJSON);
// unknown keys are ignored when reading, and there are no field rules:
// Validate holds every rule.
//
// Thread-safety: plain values; every const operation is a pure function of
// the value and its arguments and may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/zones.h"
#include "valid/record.h"

namespace vn::config {

// A daily window outside which a layer has nobody on call.
struct OnCallRestriction {
  // Minute of the local day at which the window opens (0 to 1439).
  std::int64_t start_minute = 0;
  // Minute of the local day at which it closes, exclusive (0 to 1440). At or
  // below the start the window runs past midnight; start and end both 0 is
  // the whole day.
  std::int64_t end_minute = 0;
  // Weekdays on which a window may open, 0 Sunday to 6 Saturday; empty is
  // every day. A window past midnight belongs to the day it opened on.
  std::vector<std::int64_t> days;

  // True when the window is open at the local wall time `local`.
  bool activeAt(std::chrono::local_seconds local) const;
  // True when `days` is empty or holds `weekday` (0 Sunday).
  bool daysMatch(int weekday) const;

  static const valid::Fields<OnCallRestriction>& Describe();
};

// One rotation of participants.
struct OnCallLayer {
  // Label in answers; empty means "layer N" with N its position from 1.
  std::string name;
  // Account IDs in rotation order.
  std::vector<std::string> participants;
  // Unix seconds at which shift 0 of the first participant begins.
  std::int64_t rotation_start = 0;
  // Length of one shift in wall-clock minutes.
  std::int64_t shift_minutes = 0;
  // Daily window outside which the layer has nobody; absent is always.
  std::optional<OnCallRestriction> restriction;

  // The participant on call at `t` (whose reading in `zone` is `local`), or
  // nullopt when the layer has nobody then: no participants, a non-positive
  // shift length, a closed restriction window, or `t` before the rotation
  // starts. The view points into `participants`.
  std::optional<std::string_view> onCallAt(Instant t, std::chrono::local_seconds local, const Zone& zone) const;

  // The number of the shift running at `t`, counted from 0 at the rotation
  // start; nullopt when `t` is before the rotation start (not started).
  // Requires shift_minutes > 0.
  std::optional<std::int64_t> shiftsElapsed(Instant t, const Zone& zone) const;

  static const valid::Fields<OnCallLayer>& Describe();
};

// Who is on call by the layers alone.
struct OnCallAnswer {
  std::string account_id;  // empty when nobody is
  std::string layer;       // the answering layer's label; empty when nobody is
  bool on_call = false;
};

struct OnCallSchedule {
  // The schedule's key within its project.
  std::string name;
  // IANA zone in which shifts and restrictions are read; empty is UTC.
  std::string timezone;
  // Bottom layer first; a later layer covers the ones before it.
  std::vector<OnCallLayer> layers;

  // The zone the schedule is read in: UTC for an empty `timezone`, else the
  // lenient stored-name reading (legacy names and other letter cases work),
  // and UTC when even that does not resolve. Never fails.
  Zone Location() const;

  // Who is on call at `t`: the last layer that has someone answers, with its
  // label. Never fails; nobody on call is {"", "", false}.
  OnCallAnswer OnCallAt(Instant t) const;

  // Every problem of the schedule as user-facing texts, in a fixed order;
  // empty when the schedule may be stored. An empty name gives only
  // "every schedule needs a name".
  std::vector<std::string> Validate() const;

  // The distinct participant IDs of all layers, layer by layer, each at its
  // first appearance.
  std::vector<std::string> Participants() const;

  static const valid::Fields<OnCallSchedule>& Describe();
};

}  // namespace vn::config
