#include "config/oncall.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/format.h"

namespace vn::config {
namespace {

using std::chrono::days;
using std::chrono::local_seconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxLayers = 50;
constexpr std::size_t kMaxParticipants = 200;
constexpr std::size_t kMaxParticipantBytes = 128;
constexpr std::int64_t kMaxShiftMinutes = 5256000;  // ten years of 365 days

// Wall times and instants further than this from 1970 are treated as
// never reached: an Instant counts nanoseconds in 64 bits (years 1677 to
// 2262), and the zone database reads calendar years in 16 bits.
constexpr std::int64_t kLimitSeconds = 9'000'000'000;

int MinuteOfDay(local_seconds local) {
  return static_cast<int>((local - std::chrono::floor<days>(local)).count() / 60);
}

int Weekday(local_seconds local) {
  return static_cast<int>(std::chrono::weekday{std::chrono::floor<days>(local)}.c_encoding());
}

local_seconds ReadIn(const Zone& zone, Instant t) {
  return zone.ToLocal(std::chrono::floor<seconds>(t));
}

// The instant of wall time `wall` in `zone`: read it as UTC, take the offset
// there (o1), then the offset at that reading minus o1 (o2), and subtract
// o2. In a repeated hour this lands on the first pass in zones west of UTC
// and on the second in zones east of it; in a skipped hour on either side of
// the gap. The boundary computation below corrects the skipped case.
sys_seconds Civil(const Zone& zone, local_seconds wall) {
  sys_seconds as_utc{wall.time_since_epoch()};
  seconds o1{zone.OffsetAt(as_utc)};
  seconds o2{zone.OffsetAt(as_utc - o1)};
  return as_utc - o2;
}

std::string LayerLabel(const OnCallLayer& layer, std::size_t index) {
  if (!layer.name.empty()) return layer.name;
  return fmt::format("layer {}", index + 1);
}

// When shift `k` of `layer` begins. Shifts are counted in wall-clock minutes
// from the rotation start's local reading, so a hand-over keeps its local
// time across offset changes; a hand-over whose wall time the clocks skip
// happens where the zone's new offset begins. Instant::max() when the
// boundary lies beyond what an Instant holds.
Instant Boundary(const OnCallLayer& layer, const Zone& zone, local_seconds start_local, std::int64_t k) {
  std::int64_t minutes = 0;
  std::int64_t secs = 0;
  if (__builtin_mul_overflow(k, layer.shift_minutes, &minutes) || __builtin_mul_overflow(minutes, 60, &secs) ||
      __builtin_add_overflow(secs, start_local.time_since_epoch().count(), &secs) || secs > kLimitSeconds) {
    return Instant::max();
  }
  local_seconds wall{seconds{secs}};
  sys_seconds at = Civil(zone, wall);
  if (MinuteOfDay(zone.ToLocal(at)) == MinuteOfDay(wall)) return Instant{at};
  // The wall time does not exist: the clocks jumped over it. The change to
  // the offset in force a few hours later is the hand-over.
  return firstInstantAtOffset(zone, Instant{at}, zone.OffsetAt(at + std::chrono::hours{6}));
}

}  // namespace

bool OnCallRestriction::daysMatch(int weekday) const {
  if (days.empty()) return true;
  for (std::int64_t d : days) {
    if (d == weekday) return true;
  }
  return false;
}

bool OnCallRestriction::activeAt(local_seconds local) const {
  int m = MinuteOfDay(local);
  int d = Weekday(local);
  if (start_minute == 0 && end_minute == 0) return daysMatch(d);
  if (start_minute < end_minute) return start_minute <= m && m < end_minute && daysMatch(d);
  // The window runs past midnight and belongs to the day it opened on.
  if (m >= start_minute) return daysMatch(d);
  if (m < end_minute) return daysMatch((d + 6) % 7);
  return false;
}

std::optional<std::int64_t> OnCallLayer::shiftsElapsed(Instant t, const Zone& zone) const {
  // t is before the start exactly when its whole second is, the start being
  // a whole second.
  std::int64_t t_secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
  if (t_secs < rotation_start) return std::nullopt;
  if (rotation_start < -kLimitSeconds) return std::nullopt;
  sys_seconds start{seconds{rotation_start}};
  local_seconds start_local = zone.ToLocal(start);

  // Real time gives a close estimate; the wall clock's offset changes move
  // the true boundaries by at most a few hours, which the walks settle.
  std::int64_t n = 0;
  if (shift_minutes <= kLimitSeconds / 60) n = (t_secs - rotation_start) / (shift_minutes * 60);
  while (Boundary(*this, zone, start_local, n + 1) <= t) ++n;
  while (n > 0 && Boundary(*this, zone, start_local, n) > t) --n;
  return n;
}

std::optional<std::string_view> OnCallLayer::onCallAt(Instant t, local_seconds local, const Zone& zone) const {
  if (participants.empty() || shift_minutes <= 0) return std::nullopt;
  if (restriction && !restriction->activeAt(local)) return std::nullopt;
  std::optional<std::int64_t> n = shiftsElapsed(t, zone);
  if (!n) return std::nullopt;
  return participants[static_cast<std::size_t>(*n % static_cast<std::int64_t>(participants.size()))];
}

Zone OnCallSchedule::Location() const {
  if (timezone.empty()) return Zone::Utc();
  if (std::optional<Zone> z = resolveStoredZone(timezone)) return *z;
  return Zone::Utc();
}

OnCallAnswer OnCallSchedule::OnCallAt(Instant t) const {
  Zone zone = Location();
  local_seconds local = ReadIn(zone, t);
  for (std::size_t i = layers.size(); i-- > 0;) {
    if (std::optional<std::string_view> who = layers[i].onCallAt(t, local, zone)) {
      return {std::string(*who), LayerLabel(layers[i], i), true};
    }
  }
  return {};
}

std::vector<std::string> OnCallSchedule::Validate() const {
  if (name.empty()) return {"every schedule needs a name"};
  std::vector<std::string> problems;
  const std::string q = base::Quote(name);
  if (name.size() > kMaxNameBytes) {
    problems.push_back(fmt::format("schedule {}: name exceeds {} characters", q, kMaxNameBytes));
  }
  if (!timezone.empty() && !loadZone(timezone)) {
    problems.push_back(fmt::format("schedule {}: unknown timezone {}", q, base::Quote(timezone)));
  }
  if (layers.size() > kMaxLayers) {
    problems.push_back(fmt::format("schedule {}: at most {} layers are allowed", q, kMaxLayers));
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const OnCallLayer& l = layers[i];
    if (l.name.size() > kMaxNameBytes) {
      problems.push_back(fmt::format("schedule {}: layer {}: name exceeds {} characters", q, i, kMaxNameBytes));
    }
    if (l.participants.empty()) {
      problems.push_back(fmt::format("schedule {}: layer {} needs at least one participant", q, i));
    }
    if (l.participants.size() > kMaxParticipants) {
      problems.push_back(
          fmt::format("schedule {}: layer {}: at most {} participants are allowed", q, i, kMaxParticipants));
    }
    for (const std::string& p : l.participants) {
      if (p.empty()) {
        problems.push_back(fmt::format("schedule {}: layer {}: empty participant", q, i));
      } else if (p.size() > kMaxParticipantBytes) {
        problems.push_back(
            fmt::format("schedule {}: layer {}: participant id exceeds {} characters", q, i, kMaxParticipantBytes));
      }
    }
    if (l.shift_minutes < 1 || l.shift_minutes > kMaxShiftMinutes) {
      problems.push_back(
          fmt::format("schedule {}: layer {}: shift_minutes must be between 1 and {}", q, i, kMaxShiftMinutes));
    }
    if (l.rotation_start < 1) {
      problems.push_back(fmt::format("schedule {}: layer {}: rotation_start must be a unix timestamp", q, i));
    }
    if (const auto& r = l.restriction) {
      if (r->start_minute < 0 || r->start_minute > 1439 || r->end_minute < 0 || r->end_minute > 1440) {
        problems.push_back(fmt::format("schedule {}: layer {}: restriction minutes must be within one day", q, i));
      }
      if (r->start_minute == r->end_minute && r->start_minute != 0) {
        problems.push_back(fmt::format("schedule {}: layer {}: restriction window is empty", q, i));
      }
      for (std::int64_t d : r->days) {
        if (d < 0 || d > 6) {
          problems.push_back(
              fmt::format("schedule {}: layer {}: restriction days must be 0 (Sunday) through 6", q, i));
        }
      }
    }
  }
  return problems;
}

std::vector<std::string> OnCallSchedule::Participants() const {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const OnCallLayer& l : layers) {
    for (const std::string& p : l.participants) {
      if (seen.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

const valid::Fields<OnCallRestriction>& OnCallRestriction::Describe() {
  static const valid::Fields<OnCallRestriction> f{
      {&OnCallRestriction::start_minute, "start_minute,omitempty"},
      {&OnCallRestriction::end_minute, "end_minute,omitempty"},
      {&OnCallRestriction::days, "days,omitempty"},
  };
  return f;
}

const valid::Fields<OnCallLayer>& OnCallLayer::Describe() {
  static const valid::Fields<OnCallLayer> f{
      {&OnCallLayer::name, "name,omitempty"},
      {&OnCallLayer::participants, "participants"},
      {&OnCallLayer::rotation_start, "rotation_start"},
      {&OnCallLayer::shift_minutes, "shift_minutes"},
      {&OnCallLayer::restriction, "restriction,omitempty"},
  };
  return f;
}

const valid::Fields<OnCallSchedule>& OnCallSchedule::Describe() {
  static const valid::Fields<OnCallSchedule> f{
      {&OnCallSchedule::name, "name,omitempty"},
      {&OnCallSchedule::timezone, "timezone,omitempty"},
      {&OnCallSchedule::layers, "layers,omitempty"},
  };
  return f;
}

}  // namespace vn::config
