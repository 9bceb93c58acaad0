// Time zones: which names a user may write, how names read back from storage
// resolve, and the offset arithmetic the schedules need.
//
//   std::optional<Zone> berlin = loadZone("Europe/Berlin");   // strict: for writes
//   std::optional<Zone> legacy = resolveStoredZone("us/eastern");  // lenient: for reads
//   int64_t offset = berlin->OffsetAt(std::chrono::sys_seconds{...});  // 3600 or 7200
//
// Zone data comes from the system's IANA database (/usr/share/zoneinfo, the
// Debian tzdata package); nothing is ever downloaded. A zone file lists its
// changes only up to a fixed year (2037 for Debian's) and ends with the rule
// that continues after it; offsets past the last listed change come from
// that rule, so summer time goes on in 2038 and later. Which names are
// accepted is decided by lists compiled into the binary, before any file is
// touched, so a name such as "../../etc/passwd" never reaches the file
// system.
//
// Thread-safety: every function may be called from any thread at once. A Zone
// is an immutable handle to database data that lives until the process ends;
// copy it freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vn::config {

namespace internal {
struct ZoneAccess;
struct ZoneData;
}  // namespace internal

// A point in time with the precision the offset search needs.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A loaded IANA time zone. Cheap to copy; compares by identity of the
// database entry.
class Zone {
 public:
  // Coordinated Universal Time, without touching the database (the fallback
  // for a schedule whose stored zone no longer resolves).
  static Zone Utc() { return Zone(nullptr, "UTC"); }

  // The name the zone was loaded under ("Europe/Berlin", "UTC", "US/Eastern").
  std::string_view Name() const { return name_; }

  // The zone's offset from UTC in seconds at `t` (east positive: 3600 for
  // Berlin in winter).
  int64_t OffsetAt(std::chrono::sys_seconds t) const;
  // Offsets change on whole seconds, so the instant is floored to its second.
  int64_t OffsetAt(Instant t) const;

  // The wall-clock reading of `t` in this zone: `t` plus its offset.
  std::chrono::local_seconds ToLocal(std::chrono::sys_seconds t) const;

  friend bool operator==(const Zone& a, const Zone& b) { return a.data_ == b.data_ && a.name_ == b.name_; }

 private:
  friend struct internal::ZoneAccess;  // the loader in zones.cpp
  Zone(const internal::ZoneData* data, std::string_view name) : data_(data), name_(name) {}

  const internal::ZoneData* data_;  // null: UTC without the database; else lives for ever
  std::string_view name_;           // points into the embedded lists or a literal
};

// The strict test for a zone name being written (rule triggers, on-call
// schedules, maintenance windows, status pages): the name must be exactly
// "UTC", exactly "GMT" or one of the canonical Area/Location names, with the
// letter case as listed, and must load from the database. Anything else,
// the empty name included, is nullopt. A listed name the database cannot load
// is logged and is nullopt.
std::optional<Zone> loadZone(std::string_view name);

// The lenient reading of a zone name that comes back from storage: a
// canonical or legacy name loads under that name; any other name is looked up
// by its lower-cased form ("utc", "us/eastern", "EUROPE/berlin" resolve).
// nullopt when no listed name matches or it does not load.
std::optional<Zone> resolveStoredZone(std::string_view name);

// The first instant, searching forward from `from` for at most 48 hours, at
// which the zone's offset is `wanted_offset` seconds, found by bisection to
// the nanosecond: the instant the zone changed to that offset. When the
// offset at `from` already is `wanted_offset`, the answer is `from` plus one
// nanosecond; when the offset is never reached, the answer is `from` plus 48
// hours.
Instant firstInstantAtOffset(const Zone& zone, Instant from, int64_t wanted_offset);

// The embedded name sets, built once on first use and never changed after.
// Canonical: the 524 Area/Location names (with "Etc/UTC" and "Etc/GMT" but
// not plain "UTC" or "GMT"). Legacy: the 73 older names without an area
// ("US/Eastern", "GB", "UTC"). Folded: every name of both sets, lower-cased,
// mapped to its listed spelling; a canonical spelling wins over a legacy one.
const std::unordered_set<std::string_view>& canonicalZones();
const std::unordered_set<std::string_view>& legacyZones();
const std::unordered_map<std::string, std::string_view>& zonesByFoldedName();

}  // namespace vn::config
