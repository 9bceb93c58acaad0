#include "config/zone_rule_internal.h"

#include <array>
#include <utility>

namespace vn::config::internal {

namespace {

constexpr std::int64_t kDay = 86400;

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar, for any year an int64 second count reaches (std::chrono's year
// stops at 32767, and a recurrence may ask about later instants).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The year of day `z` counted from 1970-01-01.
std::int64_t YearOfDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Sunday 0 to Saturday 6 of day `z` counted from 1970-01-01, a Thursday.
int WeekdayOf(std::int64_t z) { return static_cast<int>(((z % 7) + 7 + 4) % 7); }

// A cursor over the TZ string; every reader leaves it unmoved on failure
// only where the grammar needs a choice, and the caller gives up otherwise.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Done() const { return i_ == s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }

  // A zone abbreviation: three or more letters, or "<" three or more
  // letters, digits, "+" or "-" and ">". Its text plays no part here.
  bool Name() {
    if (Take('<')) {
      std::size_t n = 0;
      while (IsAlpha(Peek()) || IsDigit(Peek()) || Peek() == '+' || Peek() == '-') {
        ++i_;
        ++n;
      }
      return n >= 3 && Take('>');
    }
    std::size_t n = 0;
    while (IsAlpha(Peek())) {
      ++i_;
      ++n;
    }
    return n >= 3;
  }

  // [+-]hh[:mm[:ss]] with at most `max_hour_digits` hour digits, in
  // seconds; nullopt when malformed or when the hours exceed `max_hours`.
  std::optional<std::int64_t> Clock(int max_hour_digits, std::int64_t max_hours) {
    std::int64_t sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    std::optional<std::int64_t> h = Number(1, max_hour_digits);
    if (!h || *h > max_hours) return std::nullopt;
    std::int64_t secs = *h * 3600;
    if (Take(':')) {
      std::optional<std::int64_t> m = Number(2, 2);
      if (!m || *m > 59) return std::nullopt;
      secs += *m * 60;
      if (Take(':')) {
        std::optional<std::int64_t> s = Number(2, 2);
        if (!s || *s > 59) return std::nullopt;
        secs += *s;
      }
    }
    return sign * secs;
  }

  // A decimal number of `min_digits` to `max_digits` digits.
  std::optional<std::int64_t> Number(int min_digits, int max_digits) {
    std::int64_t n = 0;
    int digits = 0;
    while (digits < max_digits && IsDigit(Peek())) {
      n = n * 10 + (s_[i_++] - '0');
      ++digits;
    }
    if (digits < min_digits) return std::nullopt;
    return n;
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view s_;
  std::size_t i_ = 0;
};

// One change rule: "Jn", "n" or "Mm.w.d", then an optional "/time".
std::optional<PosixZoneRule::Date> ReadDate(Reader& r) {
  using Kind = PosixZoneRule::Date::Kind;
  PosixZoneRule::Date d;
  if (r.Take('M')) {
    d.kind = Kind::kMonthDay;
    auto m = r.Number(1, 2);
    if (!m || *m < 1 || *m > 12 || !r.Take('.')) return std::nullopt;
    auto w = r.Number(1, 1);
    if (!w || *w < 1 || *w > 5 || !r.Take('.')) return std::nullopt;
    auto wd = r.Number(1, 1);
    if (!wd || *wd > 6) return std::nullopt;
    d.month = static_cast<int>(*m);
    d.week = static_cast<int>(*w);
    d.weekday = static_cast<int>(*wd);
  } else if (r.Take('J')) {
    d.kind = Kind::kJulian;
    auto n = r.Number(1, 3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    d.day = static_cast<int>(*n);
  } else {
    d.kind = Kind::kZeroDay;
    auto n = r.Number(1, 3);
    if (!n || *n > 365) return std::nullopt;
    d.day = static_cast<int>(*n);
  }
  if (r.Take('/')) {
    auto t = r.Clock(3, 167);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

}  // namespace

std::optional<PosixZoneRule> PosixZoneRule::Parse(std::string_view text) {
  Reader r(text);
  PosixZoneRule rule;
  if (!r.Name()) return std::nullopt;
  // TZ offsets count hours west of Greenwich; ours count east.
  auto std_west = r.Clock(2, 24);
  if (!std_west) return std::nullopt;
  rule.std_offset_ = -*std_west;
  if (r.Done()) return rule;

  if (!r.Name()) return std::nullopt;
  rule.dst_offset_ = rule.std_offset_ + 3600;
  if (!r.Done() && r.Peek() != ',') {
    auto dst_west = r.Clock(2, 24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset_ = -*dst_west;
  }
  if (!r.Take(',')) return std::nullopt;
  auto start = ReadDate(r);
  if (!start || !r.Take(',')) return std::nullopt;
  auto end = ReadDate(r);
  if (!end || !r.Done()) return std::nullopt;
  rule.has_dst_ = true;
  rule.dst_start_ = *start;
  rule.dst_end_ = *end;
  return rule;
}

std::int64_t PosixZoneRule::ChangeAt(const Date& d, std::int64_t year, std::int64_t offset) {
  std::int64_t day = 0;
  switch (d.kind) {
    case Date::Kind::kJulian:
      day = DaysFromCivil(year, 1, 1) + d.day - 1 + (IsLeap(year) && d.day >= 60 ? 1 : 0);
      break;
    case Date::Kind::kZeroDay:
      day = DaysFromCivil(year, 1, 1) + d.day;
      break;
    case Date::Kind::kMonthDay: {
      const std::int64_t first = DaysFromCivil(year, d.month, 1);
      std::int64_t mday = 1 + (d.weekday - WeekdayOf(first) + 7) % 7 + 7 * (d.week - 1);
      // Week 5 means the last such weekday, which may be the fourth.
      while (mday > DaysInMonth(year, d.month)) mday -= 7;
      day = first + mday - 1;
      break;
    }
  }
  return day * kDay + d.time - offset;
}

std::int64_t PosixZoneRule::OffsetAt(std::int64_t t) const {
  if (!has_dst_) return std_offset_;
  // The changes of the years around t's, in order; the last one at or
  // before t decides. Two neighbouring years on each side cover change
  // times pushed up to a week across the turn of a year.
  const std::int64_t local_days = (t + std_offset_) / kDay - ((t + std_offset_) % kDay < 0 ? 1 : 0);
  const std::int64_t year = YearOfDays(local_days);
  std::optional<std::pair<std::int64_t, bool>> last;  // (instant, daylight saving from then)
  for (std::int64_t y = year - 2; y <= year + 1; ++y) {
    const std::pair<std::int64_t, bool> changes[] = {{ChangeAt(dst_end_, y, dst_offset_), false},
                                                     {ChangeAt(dst_start_, y, std_offset_), true}};
    for (const auto& c : changes) {
      // At a tie the start of daylight saving wins: a rule that ends it at
      // the instant it starts again keeps it all year.
      if (c.first <= t && (!last || c.first > last->first || (c.first == last->first && c.second))) last = c;
    }
  }
  return last && last->second ? dst_offset_ : std_offset_;
}

std::optional<std::string> tzifFooter(std::string_view bytes) {
  constexpr std::size_t kHeader = 44;
  if (bytes.size() < kHeader || bytes.substr(0, 4) != "TZif" || bytes[4] < '2') return std::nullopt;
  if (bytes.back() != '\n') return std::nullopt;
  bytes.remove_suffix(1);
  const std::size_t nl = bytes.rfind('\n');
  if (nl == std::string_view::npos || nl < kHeader) return std::nullopt;
  std::string_view footer = bytes.substr(nl + 1);
  if (footer.empty()) return std::nullopt;
  return std::string(footer);
}

}  // namespace vn::config::internal
