// What makes an alert rule fire: ingested events (no trigger, or type
// "event"), or the silence of watched sources ("source_silent"), either past
// a fixed number of quiet minutes or past a run due by a cron schedule plus
// a grace period.
//
//   Trigger t{.type = "source_silent", .sources = {"backup"}, .cron = "0 3 * * *",
//             .timezone = "Europe/Berlin", .grace_minutes = 30};
//   if (auto s = t.Schedule()) { Instant due = *s->schedule.Next(now, s->zone); }
//
// The trigger's own field rules run with the rule's (valid::Struct); the
// checks that tie its fields to each other and to the rest of the rule run
// among the rule's own checks (rule.h).
//
// Thread-safety: a Trigger is a plain value; its functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/cron.h"
#include "config/zones.h"
namespace vn::valid {
template <class T>
class Fields;
}

namespace vn::config {

inline constexpr const char* kTriggerEvent = "event";
inline constexpr const char* kTriggerSourceSilent = "source_silent";

struct Trigger {
  std::string type;                  // "event" or "source_silent"
  std::vector<std::string> sources;  // the sources a "source_silent" trigger watches
  std::int64_t silent_for_minutes = 0;  // quiet minutes before a source counts as silent (no cron)
  std::string cron;                  // five-field schedule of the runs expected from each source
  std::string timezone;              // zone the schedule is read in
  std::int64_t grace_minutes = 0;    // minutes after a scheduled run before it counts as missed

  static const valid::Fields<Trigger>& Describe();

  // True when `cron` is set.
  bool IsCron() const { return !cron.empty(); }

  struct CronPlan {
    CronSchedule schedule;
    Zone zone;
  };
  // The parsed schedule and its zone (read leniently, as stored names are):
  // nullopt when `cron` is empty, does not parse, or the zone does not
  // resolve.
  std::optional<CronPlan> Schedule() const;
};

}  // namespace vn::config
