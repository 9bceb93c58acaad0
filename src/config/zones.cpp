#include "config/zones.h"

#include <date/tz.h>

#include <exception>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "base/unicode.h"
#include "config/zones_internal.h"

namespace vn::config {

namespace internal {

struct ZoneAccess {
  static Zone Make(const ZoneData* data, std::string_view name) { return Zone(data, name); }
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

// Where the date library finds the database on Debian; the rule that
// follows each zone's listed changes is read from the same file.
constexpr const char* kZoneDir = "/usr/share/zoneinfo";
// Zone files are a few kilobytes; anything larger is not one.
constexpr std::streamsize kMaxZoneFileBytes = 1 << 20;

// The rule at the end of the zone file of a listed name, or nullopt (logged
// when the file has one that cannot be read or understood).
std::optional<internal::PosixZoneRule> readZoneRule(std::string_view name) {
  std::ifstream in(std::string(kZoneDir) + "/" + std::string(name), std::ios::binary);
  std::string bytes(static_cast<std::size_t>(kMaxZoneFileBytes) + 1, '\0');
  in.read(bytes.data(), kMaxZoneFileBytes + 1);
  if (!in.is_open() || in.bad() || in.gcount() > kMaxZoneFileBytes) {
    base::Log("WARNING time zone {}: cannot read its zone file; its last listed offset holds after its last change",
              name);
    return std::nullopt;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::optional<std::string> footer = internal::tzifFooter(bytes);
  if (!footer) return std::nullopt;
  std::optional<internal::PosixZoneRule> rule = internal::PosixZoneRule::Parse(*footer);
  if (!rule) {
    base::Log("WARNING time zone {}: rule {} after its last change is not understood; its last listed offset holds",
              name, *footer);
  }
  return rule;
}

// Every zone loaded so far, by name: one entry per listed name at most, so
// the map stays within the size of the embedded lists.
struct Loaded {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<const internal::ZoneData>> zones VN_GUARDED_BY(mu);
};

Loaded& loaded() {
  static auto* l = new Loaded();
  return *l;
}

// Loads a name that has already passed one of the embedded lists, so only
// listed names ever reach the database's file look-up. The data is read
// here, not on first use, so a damaged file refuses the name instead of
// failing a later computation.
std::optional<Zone> loadListed(std::string_view name) {
  Loaded& l = loaded();
  {
    std::lock_guard lock(l.mu);
    if (auto it = l.zones.find(std::string(name)); it != l.zones.end()) {
      return internal::ZoneAccess::Make(it->second.get(), name);
    }
  }
  auto data = std::make_unique<internal::ZoneData>();
  try {
    data->tz = date::locate_zone(name);
    (void)data->tz->get_info(std::chrono::sys_seconds{});
    // The stretch in force far in the future begins at the last listed
    // change.
    data->last_listed = data->tz->get_info(date::sys_days{date::year{3000} / 1 / 1}).begin;
  } catch (const std::exception& e) {
    base::Log("WARNING time zone {} does not load from the system tz database: {}", name, e.what());
    return std::nullopt;
  }
  data->rule = readZoneRule(name);
  // The file was read without the lock; a second loader of the same name
  // keeps the first one's data, so every Zone of a name compares equal.
  std::lock_guard lock(l.mu);
  auto it = l.zones.emplace(std::string(name), std::move(data)).first;
  return internal::ZoneAccess::Make(it->second.get(), name);
}

}  // namespace

int64_t Zone::OffsetAt(std::chrono::sys_seconds t) const {
  if (data_ == nullptr) return 0;
  if (data_->rule && t >= data_->last_listed) return data_->rule->OffsetAt(t.time_since_epoch().count());
  return data_->tz->get_info(t).offset.count();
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
