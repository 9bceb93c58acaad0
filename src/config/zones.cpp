#include "config/zones.h"

#include <date/tz.h>

#include <exception>

#include "base/log.h"
#include "base/unicode.h"
#include "config/zones_internal.h"

namespace vn::config {

namespace internal {

struct ZoneAccess {
  static Zone Make(const date::time_zone* tz, std::string_view name) { return Zone(tz, name); }
};

}  // namespace internal

namespace {

// Split at newlines, trim each line, skip blank ones. The views point into
// the embedded literal, which lives as long as the program.
std::unordered_set<std::string_view> nameSet(std::string_view text) {
  std::unordered_set<std::string_view> names;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line);
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// Loads a name that has already passed one of the embedded lists, so only
// listed names ever reach the database's file look-up. The data is read
// here, not on first use, so a damaged file refuses the name instead of
// failing a later computation.
std::optional<Zone> loadListed(std::string_view name) {
  try {
    const date::time_zone* tz = date::locate_zone(name);
    (void)tz->get_info(std::chrono::sys_seconds{});
    return internal::ZoneAccess::Make(tz, name);
  } catch (const std::exception& e) {
    base::Log("WARNING time zone {} does not load from the system tz database: {}", name, e.what());
    return std::nullopt;
  }
}

}  // namespace

int64_t Zone::OffsetAt(std::chrono::sys_seconds t) const {
  if (tz_ == nullptr) return 0;
  return tz_->get_info(t).offset.count();
}

int64_t Zone::OffsetAt(Instant t) const {
  return OffsetAt(std::chrono::floor<std::chrono::seconds>(t));
}

std::chrono::local_seconds Zone::ToLocal(std::chrono::sys_seconds t) const {
  return std::chrono::local_seconds{t.time_since_epoch() + std::chrono::seconds{OffsetAt(t)}};
}

const std::unordered_set<std::string_view>& canonicalZones() {
  static const auto* names = new std::unordered_set<std::string_view>(nameSet(internal::kTimezoneList));
  return *names;
}

const std::unordered_set<std::string_view>& legacyZones() {
  static const auto* names = new std::unordered_set<std::string_view>(nameSet(internal::kLegacyTimezoneList));
  return *names;
}

const std::unordered_map<std::string, std::string_view>& zonesByFoldedName() {
  static const auto* folded = [] {
    auto* m = new std::unordered_map<std::string, std::string_view>();
    // Legacy names first, so a canonical name with the same folded form
    // replaces the legacy one.
    for (std::string_view n : legacyZones()) (*m)[base::LowerCase(n)] = n;
    for (std::string_view n : canonicalZones()) (*m)[base::LowerCase(n)] = n;
    return m;
  }();
  return *folded;
}

std::optional<Zone> loadZone(std::string_view name) {
  if (name == "UTC") return loadListed("UTC");
  if (name == "GMT") return loadListed("GMT");
  auto it = canonicalZones().find(name);
  if (it == canonicalZones().end()) return std::nullopt;
  return loadListed(*it);
}

std::optional<Zone> resolveStoredZone(std::string_view name) {
  if (auto it = canonicalZones().find(name); it != canonicalZones().end()) return loadListed(*it);
  if (auto it = legacyZones().find(name); it != legacyZones().end()) return loadListed(*it);
  auto it = zonesByFoldedName().find(base::LowerCase(name));
  if (it == zonesByFoldedName().end()) return std::nullopt;
  return loadListed(it->second);
}

Instant firstInstantAtOffset(const Zone& zone, Instant from, int64_t wanted_offset) {
  using std::chrono::nanoseconds;
  if (zone.OffsetAt(from) == wanted_offset) return from + nanoseconds{1};
  Instant low = from;
  Instant high = from + std::chrono::hours{48};
  while (high - low > nanoseconds{1}) {
    Instant mid = low + (high - low) / 2;
    if (zone.OffsetAt(mid) == wanted_offset) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return high;
}

}  // namespace vn::config
