// The tenant-store side of a hosted check fleet: the checks it would run
// (FleetCheck, read by Store::FleetChecks) and the shed notices it raises
// and resolves (Store::SyncFleetNotices). The fleet sources a check write
// creates are the FleetSource of store/checks.h.
//
//   for (const FleetCheck& fc : store.FleetChecks()) schedule(fc.Project, fc.Check);
//   auto [opened, resolved] = store.SyncFleetNotices("web", "fleet-shed", {{"home", "shed: no room"}}, now);
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "config/check.h"

namespace vn::store {

// One enabled check that names at least one fleet region among its
// sources, with its env opened and its run script version set.
struct FleetCheck {
  std::string Project;
  config::Check Check;
  std::int64_t CreatedAt = 0;  // Unix seconds
};

// What SyncFleetNotices changed.
struct FleetNoticeSync {
  std::int64_t Opened = 0;
  std::int64_t Resolved = 0;
  bool operator==(const FleetNoticeSync&) const = default;
};

// The identity prefix of a shed notice's alert: "shed:" + the shed name.
inline constexpr std::string_view kShedIdentityPrefix = "shed:";

}  // namespace vn::store
