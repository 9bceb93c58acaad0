// Internals of the zone module shared by its own files only.
#pragma once

namespace vn::config::internal {

// Newline-separated zone-name lists compiled into the binary (zone_names.cpp).
extern const char* const kTimezoneList;
extern const char* const kLegacyTimezoneList;

}  // namespace vn::config::internal
