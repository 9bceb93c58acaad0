// Internals of the zone module shared by its own files only.
#pragma once

#include <chrono>
#include <optional>

#include "config/zone_rule_internal.h"

namespace date {
class time_zone;
}

namespace vn::config::internal {

// What a loaded zone reads its offsets from: the database's listed changes,
// then the rule at the end of its zone file. One per listed name, made on
// first load and kept until the process ends.
struct ZoneData {
  const date::time_zone* tz = nullptr;
  // The last change the zone file lists; from here on `rule` holds.
  std::chrono::sys_seconds last_listed{};
  // nullopt when the file has no usable rule: the last listed offset then
  // holds for ever, as it does in the database.
  std::optional<PosixZoneRule> rule;
};

// Newline-separated zone-name lists compiled into the binary (zone_names.cpp).
extern const char* const kTimezoneList;
extern const char* const kLegacyTimezoneList;

}  // namespace vn::config::internal
