/*
 * Turns a five-field cron expression into bit sets, then walks calendar dates to find the instants
 * at which it fires in a time zone. ParseCron splits the text at white space and parses each field
 * with parseCronField against the limits in kCronFields. It then folds weekday 7 into 0 and
 * refuses schedules that canFire shows can never match a date. Next and Prev read the wall clock
 * of their start with readWall and step day by day over at most kDatesWalked dates. Each date is
 * filtered with dayMatches, and each listed hour and minute becomes an instant through
 * resolveWallSeconds, checked by fitsInstant before it is returned.
 */
#include "config/cron.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/integer.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace vn::config {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Checked against the raw byte length before splitting, so white space counts toward the limit.
constexpr std::size_t kMaxExpressionBytes = 128;
// Dates walked by Next and Prev: the day before (after) the reading, the
// date itself and 2928 more, enough to reach a February 29 eight years on.
constexpr int kDatesWalked = 2930;
// Next and Prev start resolving wall times this many minutes before (after)
// the reading, so a repeated or skipped hour around it is still seen.
constexpr std::int64_t kWallSlackMinutes = 180;

// The bounds of one field: min and max limit both plain values and name positions, and max also
// caps a step.
struct CronField {
  const char* name;
  int min;
  int max;
  std::array<const char*, 12> names;  // names[p] stands for min + p; null-terminated when shorter
};

// Ordered as the fields appear in an expression; ParseCron's output pointers follow the same
// order. Day of week allows 7 so that "0-7" and "5-7" parse, and ParseCron later moves bit 7 to
// bit 0.
constexpr CronField kCronFields[5] = {
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day of month", 1, 31, {}},
    {"month", 1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}},
    {"day of week", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}},
};

// The longest length of each month, February counted as 29.
constexpr int kDaysIn[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// A decimal integer with an optional sign; nullopt when the text is not one
// or does not fit 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // A leading plus is stripped so "+5" parses, but a sign after it, as in "+-5", is refused here
  // instead of being passed on.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  return base::ParseInteger<std::int64_t>(s);
}

// Names are tried before numbers, in any letter case, and map to min plus their position: "jan"
// gives 1 and "sun" gives 0. Any other text, the empty string included, fails with the text quoted
// and the field's bounds.
int cronValue(const CronField& f, std::string_view text) {
  for (std::size_t p = 0; p < f.names.size() && f.names[p] != nullptr; ++p) {
    if (base::EqualFoldASCII(text, f.names[p])) return f.min + static_cast<int>(p);
  }
  std::optional<std::int64_t> v = parseInt(text);
  if (!v || *v < f.min || *v > f.max) throw CronError("value {} is outside {}-{}", base::Quote(text), f.min, f.max);
  return static_cast<int>(*v);
}

// Sets the bits of one field's text; throws CronError without the field's
// name.
std::uint64_t parseCronField(const CronField& f, std::string_view text) {
  // Each comma item is parsed in turn and OR-ed into one set; a doubled or trailing comma yields
  // an empty item and fails.
  std::uint64_t set = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) throw CronError("empty list item");

    std::string_view range = item;
    std::int64_t step = 1;
    bool stepped = false;
    if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      std::string_view step_text = item.substr(slash + 1);
      std::optional<std::int64_t> s = parseInt(step_text);
      if (!s || *s <= 0 || *s > f.max) throw CronError("bad step {}", base::Quote(step_text));
      step = *s;
      stepped = true;
    }

    int lo = 0, hi = 0;
    if (range == "*") {
      lo = f.min;
      hi = f.max;
    } else if (std::size_t dash = range.find('-'); dash == std::string_view::npos) {
      lo = cronValue(f, range);
      // A single value with a step runs to the field's max: "5/20" on minutes sets 5, 25 and 45.
      hi = stepped ? f.max : lo;
    } else {
      lo = cronValue(f, range.substr(0, dash));
      hi = cronValue(f, range.substr(dash + 1));
      if (hi < lo) throw CronError("range {} runs backwards", base::Quote(range));
    }
    // v stays at or below max, at most 59, so the shift is always below 64. Example: "0-10/5" sets
    // bits 0, 5 and 10.
    for (std::int64_t v = lo; v <= hi; v += step) set |= std::uint64_t{1} << v;

    if (comma == std::string_view::npos) return set;
    start = comma + 1;
  }
}

// Splits at runs of white space (any Unicode White_Space code point).
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, begin = std::string_view::npos;
  while (i < s.size()) {
    // n is the byte length the helper reports at i. When it reports none, the byte is counted as
    // one non-space byte, so bytes that are not valid UTF-8 stay inside a field. A step counts as
    // white space only when its bytes decode to exactly one code point that is Unicode white
    // space.
    std::size_t n = base::ValidUTF8Prefix(s.substr(i));
    bool space = false;
    if (n > 0) {
      std::optional<std::u32string> cp = base::DecodeUTF8(s.substr(i, n));
      space = cp && cp->size() == 1 && base::IsUnicodeSpace((*cp)[0]);
    } else {
      n = 1;
    }
    if (space) {
      if (begin != std::string_view::npos) fields.push_back(s.substr(begin, i - begin));
      begin = std::string_view::npos;
    } else if (begin == std::string_view::npos) {
      begin = i;
    }
    i += n;
  }
  if (begin != std::string_view::npos) fields.push_back(s.substr(begin));
  return fields;
}

// Positions of 64 or more read as unset instead of shifting by the full width.
bool hasBit(std::uint64_t set, unsigned n) { return n < 64 && ((set >> n) & 1u) != 0; }

// When neither day field is a star, a day matching only the weekday list fires, so some date
// always does. Otherwise the day of month must hold, so the check asks whether any allowed month
// is long enough for an allowed day. February counts 29, so "29 2" passes while "30 2" and "31
// 4,6,9,11" fail.
bool canFire(const CronSchedule& s) {
  if (!s.dom_star && !s.dow_star) return true;
  for (int m = 1; m <= 12; ++m) {
    if (!hasBit(s.month, m)) continue;
    for (int d = 1; d <= kDaysIn[m]; ++d) {
      if (hasBit(s.dom, d)) return true;
    }
  }
  return false;
}

// Minutes from 1970-01-01 00:00 to 00:00 of `day`, every day 1440 minutes.
std::int64_t wallMinutes(sys_days day) { return std::int64_t{day.time_since_epoch().count()} * 1440; }

// The instants Next and Prev may hand out: whole seconds that fit Instant.
constexpr std::int64_t kInstantLimitSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

bool fitsInstant(sys_seconds t) {
  return t.time_since_epoch().count() > -kInstantLimitSeconds && t.time_since_epoch().count() < kInstantLimitSeconds;
}

// resolveCronWall in whole seconds; nullopt only when a skipped wall time's
// change lies outside the instants Instant can hold.
std::optional<sys_seconds> resolveWallSeconds(sys_days day, int hour, int minute, const Zone& zone) {
  // w is the wall time read as if it were UTC, and subtracting an offset from it gives a candidate
  // instant. Only the offsets in force a day before and a day after are tried.
  const sys_seconds w = sys_seconds{day} + hours{hour} + minutes{minute};
  const std::int64_t o1 = zone.OffsetAt(sys_seconds{w - hours{24}});
  const std::int64_t o2 = zone.OffsetAt(sys_seconds{w + hours{24}});
  // Only the day of month is compared below, together with hour and minute.
  const unsigned want_day = static_cast<unsigned>(std::chrono::year_month_day{day}.day());

  std::optional<sys_seconds> best;
  // A candidate is kept only when the zone shows it as the wanted wall time; when both do, in a
  // repeated hour, the earlier wins. Example, New York on 2026-11-01 at 01:30: offsets of -4h and
  // -5h give 05:30 and 06:30 UTC, both shown as 01:30, so 05:30 is kept.
  for (std::int64_t o : {o1, o2}) {
    sys_seconds cand = w - seconds{o};
    auto local = zone.ToLocal(cand).time_since_epoch();
    auto local_day = std::chrono::floor<days>(local);
    auto in_day = local - local_day;
    unsigned d = static_cast<unsigned>(std::chrono::year_month_day{sys_days{local_day}}.day());
    if (d != want_day || in_day / hours{1} != hour || (in_day % hours{1}) / minutes{1} != minute) continue;
    if (!best || cand < *best) best = cand;
  }
  if (best) return best;

  // A skipped wall time: the moment the zone moved to its later offset.
  sys_seconds from = w - seconds{o1} - hours{12};
  // Example, Berlin on 2026-03-29 at 02:30: offsets +1h and +2h give 01:30 UTC, shown as 03:30,
  // and 00:30 UTC, shown as 01:30, so neither matches. The search starts 12 hours before the wall
  // time read at the earlier offset, and the 48 hours from there must fit Instant.
  if (!fitsInstant(from) || !fitsInstant(from + hours{48})) return std::nullopt;
  Instant change = firstInstantAtOffset(zone, Instant{from}, o2);
  return std::chrono::floor<seconds>(change);
}

// The local date and wall minute of an instant, on the same minute scale as wallMinutes, so wall
// times on different dates compare by subtraction.
struct Reading {
  sys_days day;
  std::int64_t minute_number;  // wallMinutes(day) + hour * 60 + minute
};

// Seconds and fractions are floored away, so 10:14:59.9 reads as wall minute 10:14.
Reading readWall(Instant t, const Zone& zone) {
  sys_seconds s = std::chrono::floor<seconds>(t);
  auto local = zone.ToLocal(s).time_since_epoch();
  auto day = std::chrono::floor<days>(local);
  auto in_day = std::chrono::floor<minutes>(local - day);
  return {sys_days{day}, wallMinutes(sys_days{day}) + in_day.count()};
}

// Returns the set values in ascending order; Prev walks these lists backwards.
std::vector<int> bitsOf(std::uint64_t set, int lo, int hi) {
  std::vector<int> out;
  for (int v = lo; v <= hi; ++v) {
    if (hasBit(set, static_cast<unsigned>(v))) out.push_back(v);
  }
  return out;
}

}  // namespace

// The cause's text is folded into this message and a clone of the cause is kept. So Message()
// reads "minute: empty list item" while Cause() holds only "empty list item".
CronError::CronError(std::string_view context, const CronError& cause)
    : Error(fmt::format("{}: {}", context, cause.Message()), cause.Clone()) {}

CronSchedule ParseCron(std::string_view expression) {
  if (expression.size() > kMaxExpressionBytes) throw CronError("longer than {} bytes", kMaxExpressionBytes);
  std::vector<std::string_view> fields = splitFields(expression);
  // Empty or all-space input splits into zero fields and fails here.
  if (fields.size() != 5) {
    throw CronError("has {} fields, want 5 (minute hour day-of-month month day-of-week)", fields.size());
  }
  CronSchedule s;
  std::uint64_t* sets[5] = {&s.minute, &s.hour, &s.dom, &s.month, &s.dow};
  // A field's error is rethrown with the field's name in front, and the first bad field stops the
  // parse.
  for (int i = 0; i < 5; ++i) {
    try {
      *sets[i] = parseCronField(kCronFields[i], fields[i]);
    } catch (const CronError& e) {
      throw CronError(kCronFields[i].name, e);
    }
  }
  s.dom_star = fields[2].starts_with('*');
  s.dow_star = fields[4].starts_with('*');
  // Folding runs after the star flags are set and before canFire, so "0-7" ends as bits 0 to 6.
  if (hasBit(s.dow, 7)) {
    s.dow &= ~(std::uint64_t{1} << 7);
    s.dow |= 1;
  }
  if (!canFire(s)) throw CronError("never fires: no month has that day");
  return s;
}

bool CronSchedule::dayMatches(std::chrono::year_month_day date) const {
  if (!hasBit(month, static_cast<unsigned>(date.month()))) return false;
  bool in_dom = hasBit(dom, static_cast<unsigned>(date.day()));
  bool in_dow = hasBit(dow, std::chrono::weekday{sys_days{date}}.c_encoding());
  if (dom_star || dow_star) return in_dom && in_dow;
  return in_dom || in_dow;
}

Instant resolveCronWall(std::chrono::year_month_day date, int hour, int minute, const Zone& zone) {
  std::optional<sys_seconds> s = resolveWallSeconds(sys_days{date}, hour, minute, zone);
  // Out of Instant's range only for dates centuries away, where the caller's
  // own Instant could not have been built either.
  return s ? Instant{*s} : Instant::max();
}

// The walk starts one date early and 180 wall minutes before the reading, so wall times that
// resolve later than they read are still tried. A skipped 02:30 moved to its change is one such
// time. Dates ascend, and hours and minutes ascend within each date. The first candidate past
// `after` is returned, and an unresolvable or out-of-range candidate ends the search with nullopt.
std::optional<Instant> CronSchedule::Next(Instant after, const Zone& zone) const {
  const Reading r = readWall(after, zone);
  const std::int64_t floor_minute = r.minute_number - kWallSlackMinutes;
  const sys_seconds after_s = std::chrono::floor<seconds>(after);
  const std::vector<int> hours_set = bitsOf(hour, 0, 23);
  const std::vector<int> minutes_set = bitsOf(minute, 0, 59);
  sys_days day = r.day - days{1};
  for (int i = 0; i < kDatesWalked; ++i, day += days{1}) {
    if (!dayMatches(std::chrono::year_month_day{day})) continue;
    const std::int64_t base = wallMinutes(day);
    for (int h : hours_set) {
      for (int m : minutes_set) {
        // Wall times well before the reading are passed over without resolving them. The same wall
        // time on adjacent dates differs here by 1440.
        if (base + h * 60 + m < floor_minute) continue;
        std::optional<sys_seconds> at = resolveWallSeconds(day, h, m, zone);
        if (!at || !fitsInstant(*at)) return std::nullopt;
        // Whole seconds: strictly after `after` exactly when after its second.
        if (*at > after_s) return Instant{*at};
      }
    }
  }
  return std::nullopt;
}

std::optional<Instant> CronSchedule::Prev(Instant t, const Zone& zone) const {
  const Reading r = readWall(t, zone);
  const std::int64_t ceiling = r.minute_number + kWallSlackMinutes;
  const sys_seconds t_s = std::chrono::floor<seconds>(t);
  std::vector<int> hours_set = bitsOf(hour, 0, 23);
  std::vector<int> minutes_set = bitsOf(minute, 0, 59);
  sys_days day = r.day + days{1};
  for (int i = 0; i < kDatesWalked; ++i, day -= days{1}) {
    if (!dayMatches(std::chrono::year_month_day{day})) continue;
    const std::int64_t base = wallMinutes(day);
    for (auto h = hours_set.rbegin(); h != hours_set.rend(); ++h) {
      for (auto m = minutes_set.rbegin(); m != minutes_set.rend(); ++m) {
        // Wall times well after the reading are passed over without resolving them.
        if (base + *h * 60 + *m > ceiling) continue;
        std::optional<sys_seconds> at = resolveWallSeconds(day, *h, *m, zone);
        if (!at || !fitsInstant(*at)) return std::nullopt;
        if (*at <= t_s) return Instant{*at};
      }
    }
  }
  return std::nullopt;
}

}  // namespace vn::config
