/*
 * Turns recurrence-rule text into a walk over local wall times. Parse checks each NAME=VALUE part
 * itself, hands the whole text to libical, and copies the library's lists into RRuleOptions with
 * Monday-based weekdays. Build fills the defaults that come from the start and splits the day and
 * time filters into one RRuleData, shared by every Iterator made from the rule. Each Iterator owns
 * a State that steps through periods of the rule's frequency: it selects the days that pass the
 * filters, lays the times over them, applies BYSETPOS and COUNT, and returns the results in order.
 * Before runs a fresh iterator each time it is called.
 */
#include "config/recurrence_rule.h"

#include <fmt/format.h>
#include <libical/ical.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <set>

#include "base/ascii.h"
#include "base/format.h"

namespace vn::config {

RRuleError::RRuleError(std::string message) : base::Error(std::move(message), nullptr) {}

namespace {

using base::UpperASCII;
using std::chrono::days;
using std::chrono::local_days;
using std::chrono::seconds;

// Build refuses starts outside years 1 to 9999, and the iterator ends once its next period's year
// would pass this.
constexpr int kMaxYear = 9999;
// The calendar repeats every 400 years (146097 days, exactly 20871 weeks),
// and what a period yields depends only on where it falls in that cycle. So
// once a rule has gone through more periods without an occurrence than the
// cycle has distinct periods, it has come back to a period it has already
// seen and will never produce again.
std::int64_t IdleLimit(RRuleOptions::Freq f) {
  // Next counts consecutive periods that yield nothing in State::idle and ends the walk when the
  // count reaches this limit.
  switch (f) {
    case RRuleOptions::Freq::kYearly: return 400 + 1;
    case RRuleOptions::Freq::kMonthly: return 4800 + 1;
    case RRuleOptions::Freq::kWeekly: return 20871 + 1;
    case RRuleOptions::Freq::kDaily: return 146097 + 1;
    case RRuleOptions::Freq::kHourly: return 146097 * 24 + 1;
  }
  // Reached only for a value outside the enum; a limit of 0 would end the walk at its first empty
  // period.
  return 0;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Takes m from 1 to 12; kDays is indexed by m - 1.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date, negative before it: 1970-01-02 gives 1.
std::int64_t Ordinal(int y, int m, int d) {
  return local_days{std::chrono::year{y} / m / d}.time_since_epoch().count();
}

// Monday 0 to Sunday 6 of a day count from 1970-01-01 (a Thursday).
int WeekdayOf(std::int64_t ordinal) { return static_cast<int>(((ordinal % 7) + 7 + 3) % 7); }

// Month, day of month and negative day of month of each day of a year (and
// the first week of the next), for leap and common years.
struct YearMasks {
  // The seven extra entries let a weekly period that starts in late December index into the next
  // January.
  std::array<int, 366 + 7> month{};
  std::array<int, 366 + 7> mday{};
  std::array<int, 366 + 7> nmday{};
  std::array<int, 13> range{};  // first day index of each month, then the year's length
};

// Built once on first use. 2000 and 2001 serve only as leap and common templates, since only month
// lengths go into the tables.
const YearMasks& Masks(bool leap) {
  static const std::array<YearMasks, 2> masks = [] {
    std::array<YearMasks, 2> out;
    for (int l = 0; l < 2; ++l) {
      YearMasks& m = out[l];
      int y = l ? 2000 : 2001;
      int i = 0;
      for (int mo = 1; mo <= 12; ++mo) {
        m.range[mo - 1] = i;
        int n = DaysInMonth(y, mo);
        for (int d = 1; d <= n; ++d, ++i) {
          m.month[i] = mo;
          m.mday[i] = d;
          // Negative day of month: Jan 31 gives 31 - 31 - 1 = -1, and Jan 1 gives -31.
          m.nmday[i] = d - n - 1;
        }
      }
      m.range[12] = i;
      // January always has 31 days, so the next year's days get nmday d - 32: its Jan 1 gives -31.
      for (int d = 1; d <= 7; ++d, ++i) {
        m.month[i] = 1;
        m.mday[i] = d;
        m.nmday[i] = d - 32;
      }
    }
    return out;
  }();
  return masks[leap ? 1 : 0];
}

// Python's divmod: the quotient rounded down and a remainder with the sign
// of the divisor.
std::pair<std::int64_t, std::int64_t> DivMod(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero: -1 / 3 gives 0 remainder -1, while this gives (-1, 2).
  // BYSETPOS and the month and hour wrap-arounds depend on that.
  std::int64_t q = a / b;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) {
    --q;
    r += b;
  }
  return {q, r};
}

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// The rule with its defaults filled in from the start, as the iterator
// reads it.
struct RRuleData {
  using Freq = RRuleOptions::Freq;
  // Frequencies are compared as ordered from YEARLY (coarsest) to HOURLY (finest), as Build's <
  // and > tests on Freq show.
  Freq freq;
  int interval;
  // 0 means the rule has no COUNT; emit counts down only when this is above 0.
  int count;
  // Weekdays here run Monday 0 to Sunday 6.
  int wkst;
  WallTime dtstart;
  // The start split into fields; Iterator begins its walk from them.
  int year, month, day, hour, minute, second, weekday;

  std::vector<int> by_set_pos;
  // Bits 1 to 12 stand for the months; bit 0 is never set.
  std::bitset<13> by_month;
  bool has_by_month = false;
  std::vector<int> by_week_no;
  std::vector<int> by_year_day;
  std::vector<int> by_month_day;   // positive
  std::vector<int> by_nmonth_day;  // negative
  std::bitset<7> by_weekday;
  bool has_by_weekday = false;
  // Only YEARLY and MONTHLY rules keep numbered weekdays; Build turns the positions of finer rules
  // into plain weekdays.
  std::vector<std::pair<int, int>> by_nweekday;  // (weekday, position)
  std::vector<int> by_hour;                      // sorted; empty: none
  std::vector<int> by_minute;                    // sorted
  std::vector<int> by_second;                    // sorted
  std::vector<int> timeset;                      // seconds of the day, sorted (up to DAILY)
  std::vector<int> hour_times;                   // minute*60+second, sorted (HOURLY)
};

// Part names are matched without regard to case. An empty part, including one after a trailing
// ';', a duplicate, or an unknown name is refused before the library sees the text.
RRuleOptions RRuleOptions::Parse(std::string_view text) {
  static const std::set<std::string, std::less<>> kKnown = {
      "FREQ",      "INTERVAL", "COUNT",     "WKST",   "BYMONTH",  "BYWEEKNO", "BYYEARDAY",
      "BYMONTHDAY", "BYDAY",   "BYHOUR",    "BYMINUTE", "BYSECOND", "BYSETPOS"};
  // The parts are checked here first: the library stops reading at an empty
  // part without a word, wraps large numbers, and accepts extensions this
  // expander does not implement.
  std::set<std::string, std::less<>> seen;
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    if (part.empty()) throw RRuleError("the rule has an empty part");
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) throw RRuleError(fmt::format("part {} is not NAME=VALUE", base::Quote(part)));
    std::string name = UpperASCII(part.substr(0, eq));
    std::string_view value = part.substr(eq + 1);
    if (!kKnown.count(name)) throw RRuleError(fmt::format("unknown part {}", base::Quote(part.substr(0, eq))));
    if (value.empty()) throw RRuleError(fmt::format("{} has no value", name));
    if (!seen.insert(name).second) throw RRuleError(fmt::format("{} is given more than once", name));
    if (name == "FREQ") {
      std::string f = UpperASCII(value);
      if (f == "SECONDLY" || f == "MINUTELY") {
        throw RRuleError(fmt::format("FREQ={} is not supported; the finest is HOURLY", f));
      }
      if (f != "HOURLY" && f != "DAILY" && f != "WEEKLY" && f != "MONTHLY" && f != "YEARLY") {
        throw RRuleError(fmt::format("unknown FREQ {}", base::Quote(value)));
      }
    }
    if (name == "COUNT" || name == "INTERVAL") {
      // Up to ten digits keeps atoll within range; a sign or other character yields 0 and fails
      // the range check. COUNT=0 and INTERVAL=40000 both fail.
      bool digits = value.size() <= 10 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      long long n = digits ? std::atoll(std::string(value).c_str()) : 0;
      long long max = name == "COUNT" ? 2147483647LL : 32767LL;
      if (n < 1 || n > max) throw RRuleError(fmt::format("{} must be a whole number from 1 to {}", name, max));
    }
    // Any 'L' in BYMONTH is refused, because months here are only 1 to 12.
    if (name == "BYMONTH" && UpperASCII(value).find('L') != std::string::npos) {
      throw RRuleError("BYMONTH does not take leap months");
    }
    parts.push_back(part);
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  if (!seen.count("FREQ")) throw RRuleError("FREQ is required");

  // The library aborts the process on a malformed rule unless told not to.
  // This module is its only user, and the switch is thrown once, before any
  // thread's first parse (its error number is per thread).
  static std::once_flag quiet;
  std::call_once(quiet, [] { icalerror_set_errors_are_fatal(0); });
  // errno is cleared before each call so that an earlier failure on this thread is not read as
  // this one. rscale is allocated by the library and not used here, so it is freed at once.
  auto parse = [](const std::string& s) {
    icalerror_clear_errno();
    icalrecurrencetype r = icalrecurrencetype_from_string(s.c_str());
    bool ok = icalerrno == ICAL_NO_ERROR && r.freq != ICAL_NO_RECURRENCE;
    if (r.rscale != nullptr) {
      std::free(r.rscale);
      r.rscale = nullptr;
    }
    return std::pair{ok, r};
  };
  auto [ok, r] = parse(std::string(text));
  if (!ok) {
    // Find the part the library refuses, to name it.
    for (std::string_view part : parts) {
      std::string name = UpperASCII(part.substr(0, part.find('=')));
      // Each part is tested alone beside a minimal FREQ=YEARLY, so the first part that fails by
      // itself is the one named; if no single part fails, a general message is given.
      std::string probe = name == "FREQ" ? std::string(part) : "FREQ=YEARLY;" + std::string(part);
      if (!parse(probe).first) {
        throw RRuleError(fmt::format("{} value {} is not valid", name, base::Quote(part.substr(part.find('=') + 1))));
      }
    }
    throw RRuleError("the rule is not a valid recurrence rule");
  }

  RRuleOptions o;
  switch (r.freq) {
    case ICAL_HOURLY_RECURRENCE: o.freq = Freq::kHourly; break;
    case ICAL_DAILY_RECURRENCE: o.freq = Freq::kDaily; break;
    case ICAL_WEEKLY_RECURRENCE: o.freq = Freq::kWeekly; break;
    case ICAL_MONTHLY_RECURRENCE: o.freq = Freq::kMonthly; break;
    // Only the five frequencies passed the check above, so this case is YEARLY.
    default: o.freq = Freq::kYearly; break;
  }
  o.interval = r.interval;
  o.count = r.count;
  // The library counts weekdays from Sunday 1; ours from Monday 0.
  auto weekday = [](int ical) { return (ical + 5) % 7; };
  o.wkst = weekday(static_cast<int>(r.week_start));
  // The library's arrays end at the ICAL_RECURRENCE_ARRAY_MAX sentinel or at their full size,
  // whichever comes first.
  auto list = [](const short* a, std::size_t n) {
    std::vector<int> out;
    for (std::size_t i = 0; i < n && a[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(a[i]);
    return out;
  };
  o.by_month = list(r.by_month, ICAL_BY_MONTH_SIZE);
  for (int m : o.by_month) {
    if (m < 1 || m > 12) throw RRuleError(fmt::format("BYMONTH value {} is outside 1-12", m));
  }
  o.by_week_no = list(r.by_week_no, ICAL_BY_WEEKNO_SIZE);
  o.by_year_day = list(r.by_year_day, ICAL_BY_YEARDAY_SIZE);
  o.by_month_day = list(r.by_month_day, ICAL_BY_MONTHDAY_SIZE);
  // A plain day has position 0: FR gives (4, 0) and -1FR gives (4, -1).
  for (int d : list(r.by_day, ICAL_BY_DAY_SIZE)) {
    o.by_day.emplace_back(weekday(static_cast<int>(icalrecurrencetype_day_day_of_week(static_cast<short>(d)))),
                          icalrecurrencetype_day_position(static_cast<short>(d)));
  }
  o.by_hour = list(r.by_hour, ICAL_BY_HOUR_SIZE);
  o.by_minute = list(r.by_minute, ICAL_BY_MINUTE_SIZE);
  o.by_second = list(r.by_second, ICAL_BY_SECOND_SIZE);
  for (int s : o.by_second) {
    if (s > 59) throw RRuleError(fmt::format("BYSECOND value {} is outside 0-59", s));
  }
  o.by_set_pos = list(r.by_set_pos, ICAL_BY_SETPOS_SIZE);
  return o;
}

// Turns parsed options and the start into the shared RRuleData that every iterator of this rule
// reads.
RRule RRule::Build(const RRuleOptions& o, WallTime dtstart) {
  using Freq = RRuleOptions::Freq;
  auto d = std::make_shared<RRuleData>();
  d->freq = o.freq;
  // An interval below 1 is read as 1.
  d->interval = o.interval < 1 ? 1 : o.interval;
  d->count = o.count;
  d->wkst = o.wkst;
  d->dtstart = dtstart;
  // The start is split into its local date and its seconds since midnight.
  local_days date = std::chrono::floor<days>(dtstart);
  std::chrono::year_month_day ymd{date};
  d->year = static_cast<int>(ymd.year());
  d->month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  d->day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  std::int64_t tod = (dtstart - date).count();
  d->hour = static_cast<int>(tod / 3600);
  d->minute = static_cast<int>(tod / 60 % 60);
  d->second = static_cast<int>(tod % 60);
  d->weekday = WeekdayOf(date.time_since_epoch().count());
  if (d->year < 1 || d->year > kMaxYear) throw RRuleError("the start lies outside the years 1 to 9999");

  std::vector<int> by_month = o.by_month;
  std::vector<int> by_month_day = o.by_month_day;
  std::vector<std::pair<int, int>> by_day = o.by_day;
  // Without any day part the start supplies the day the rule repeats on.
  if (o.by_week_no.empty() && o.by_year_day.empty() && by_month_day.empty() && by_day.empty()) {
    if (o.freq == Freq::kYearly) {
      if (by_month.empty()) by_month = {d->month};
      by_month_day = {d->day};
    } else if (o.freq == Freq::kMonthly) {
      by_month_day = {d->day};
    } else if (o.freq == Freq::kWeekly) {
      by_day = {{d->weekday, 0}};
    }
  }
  d->by_set_pos = o.by_set_pos;
  for (int m : by_month) {
    d->by_month.set(static_cast<std::size_t>(m));
    d->has_by_month = true;
  }
  d->by_week_no = o.by_week_no;
  d->by_year_day = o.by_year_day;
  // Positive month days and negative ones go to separate lists; DayPasses checks them against mday
  // and nmday respectively.
  for (int md : by_month_day) (md > 0 ? d->by_month_day : d->by_nmonth_day).push_back(md);
  for (auto [wd, n] : by_day) {
    // A position only means something within a month or a year.
    if (n == 0 || o.freq > Freq::kMonthly) {
      d->by_weekday.set(static_cast<std::size_t>(wd));
      d->has_by_weekday = true;
    } else {
      d->by_nweekday.emplace_back(wd, n);
    }
  }
  // Sorts and drops duplicates.
  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  if (!o.by_hour.empty()) {
    d->by_hour = sorted(o.by_hour);
    if (o.freq == Freq::kHourly) {
      // Only the hours the interval reaches from the start's hour can occur.
      int g = std::gcd(d->interval, 24);
      std::vector<int> reachable;
      for (int h : d->by_hour) {
        if (((h - d->hour) % g + g) % g == 0) reachable.push_back(h);
      }
      if (reachable.empty()) throw RRuleError("BYHOUR names no hour that INTERVAL reaches from the start");
      d->by_hour = reachable;
    }
  } else if (o.freq < Freq::kHourly) {
    // Coarser rules without BYHOUR repeat at the start's hour; an HOURLY rule without it keeps
    // by_hour empty, meaning every hour.
    d->by_hour = {d->hour};
  }
  d->by_minute = o.by_minute.empty() ? std::vector<int>{d->minute} : sorted(o.by_minute);
  d->by_second = o.by_second.empty() ? std::vector<int>{d->second} : sorted(o.by_second);
  for (int m : d->by_minute) {
    // Every minute paired with every second: BYMINUTE=0,30 at second 0 gives 0 and 1800.
    for (int s : d->by_second) d->hour_times.push_back(m * 60 + s);
  }
  std::sort(d->hour_times.begin(), d->hour_times.end());
  // timeset is built only for rules coarser than HOURLY; HOURLY builds its times per period from
  // hour_times.
  if (o.freq < Freq::kHourly) {
    for (int h : d->by_hour) {
      for (int t : d->hour_times) d->timeset.push_back(h * 3600 + t);
    }
  }
  return RRule(std::move(d));
}

// Each iterator starts over from the beginning of the rule and keeps its own position; the rule
// data is shared.
RRule::Iterator RRule::Begin() const { return Iterator(data_); }

// 0 when the rule has no COUNT.
int RRule::Count() const { return data_->count; }

// Returns the last occurrence strictly before t. Empty means either that none comes before t or
// that max_steps ran out before t or the rule's end was reached. Example: daily at 02:00 with t on
// Jan 7 at 02:00 gives Jan 6 at 02:00.
std::optional<WallTime> RRule::Before(WallTime t, std::size_t max_steps) const {
  Iterator it = Begin();
  std::optional<WallTime> last;
  for (std::size_t i = 0; i < max_steps; ++i) {
    std::optional<WallTime> next = it.Next();
    if (!next || *next >= t) return last;
    last = next;
  }
  return std::nullopt;
}

// The walk over periods (years, months, weeks, days or hours), each giving
// the set of days that pass the rule's day filters and the times on them.
struct RRule::Iterator::State {
  // The first day (and, for HOURLY, the hour) of the current period.
  int year, month, day, hour, minute, second, weekday;
  int remaining;  // COUNT left; unused without COUNT
  bool done = false;
  // The current period's wall times, in order; next is the index of the first one not yet
  // returned.
  std::vector<WallTime> pending;
  std::size_t next = 0;
  std::vector<int> dayset;  // reused by every period
  std::vector<int> hourly;
  // Consecutive periods that yielded nothing, compared against IdleLimit.
  std::int64_t idle = 0;

  // Year data, rebuilt when the year or month changes.
  int info_year = -1, info_month = -1;
  int yearlen = 0, nextyearlen = 0;
  std::int64_t yearordinal = 0;
  int yearweekday = 0;
  const YearMasks* masks = nullptr;
  // Per day index, 1 where BYWEEKNO picks the day; left empty when the rule has no BYWEEKNO.
  std::vector<char> wnomask;
  // Per day index of the year, 1 where a numbered weekday falls; left empty when there are none.
  std::vector<char> nwdaymask;

  // i counts days from Jan 1 and may run past the year's end into the next January.
  int Wday(int i) const { return (yearweekday + i) % 7; }

  // The year data is rebuilt only when the year changes; the numbered-weekday mask is rebuilt when
  // the month or the year changes, and only if the rule has numbered weekdays.
  void Rebuild(const RRuleData& r, int y, int m) {
    if (y != info_year) {
      yearlen = IsLeap(y) ? 366 : 365;
      nextyearlen = IsLeap(y + 1) ? 366 : 365;
      yearordinal = Ordinal(y, 1, 1);
      yearweekday = WeekdayOf(yearordinal);
      masks = &Masks(yearlen == 366);
      wnomask.clear();
      if (!r.by_week_no.empty()) BuildWeekNumbers(r, y);
    }
    if (!r.by_nweekday.empty() && (m != info_month || y != info_year)) {
      std::vector<std::pair<int, int>> ranges;
      // YEARLY positions count within each chosen month, or within the whole year without BYMONTH:
      // -1SU is the year's last Sunday, and with BYMONTH=3 it is the last Sunday of March.
      if (r.freq == RRuleOptions::Freq::kYearly) {
        if (r.has_by_month) {
          for (int mo = 1; mo <= 12; ++mo) {
            if (r.by_month.test(static_cast<std::size_t>(mo))) ranges.emplace_back(masks->range[mo - 1], masks->range[mo]);
          }
        } else {
          ranges.emplace_back(0, yearlen);
        }
      } else if (r.freq == RRuleOptions::Freq::kMonthly) {
        ranges.emplace_back(masks->range[m - 1], masks->range[m]);
      }
      nwdaymask.assign(static_cast<std::size_t>(yearlen), 0);
      for (auto [first, last] : ranges) {
        --last;
        for (auto [wday, n] : r.by_nweekday) {
          int i;
          if (n < 0) {
            // From the range's last day, step back (|n| - 1) weeks, then back to the wanted
            // weekday.
            i = last + (n + 1) * 7;
            if (i < first) continue;
            i -= ((Wday(i) - wday) % 7 + 7) % 7;
          } else {
            // Example: 2WE in a month whose 1st is a Friday: i = first + 7 (the 8th, a Friday),
            // then + (7 - 4 + 2) % 7 = 5 gives the 13th.
            i = first + (n - 1) * 7;
            if (i > last) continue;
            i += ((7 - Wday(i) + wday) % 7 + 7) % 7;
          }
          // A position the range cannot hold, such as a fifth Monday in most months, lands outside
          // it and is skipped.
          if (first <= i && i <= last) nwdaymask[static_cast<std::size_t>(i)] = 1;
        }
      }
    }
    info_year = y;
    info_month = m;
  }

  // Week 1 is the first week, starting on wkst, with at least four days in this year. Example:
  // 2026 begins on a Thursday; with wkst Monday, no1wkst = 4, so week 1 starts before Jan 1,
  // wyearlen = 368 and numweeks = 52 + 1 = 53.
  void BuildWeekNumbers(const RRuleData& r, int y) {
    wnomask.assign(static_cast<std::size_t>(yearlen + 7), 0);
    int no1wkst = ((7 - yearweekday + r.wkst) % 7 + 7) % 7;
    int firstwkst = no1wkst;
    int wyearlen;
    if (no1wkst >= 4) {
      no1wkst = 0;
      wyearlen = yearlen + ((yearweekday - r.wkst) % 7 + 7) % 7;
    } else {
      wyearlen = yearlen - no1wkst;
    }
    int numweeks = wyearlen / 7 + (wyearlen % 7) / 4;
    // Marks from i up to the day before the next week-start, and never past the end of the masks.
    auto mark_week = [&](int i) {
      for (int j = 0; j < 7 && i < yearlen + 7; ++j) {
        wnomask[static_cast<std::size_t>(i)] = 1;
        ++i;
        if (Wday(i) == r.wkst) break;
      }
    };
    for (int n : r.by_week_no) {
      // -1 is the year's last week, numweeks.
      if (n < 0) n += numweeks + 1;
      if (!(0 < n && n <= numweeks)) continue;
      int i;
      if (n > 1) {
        // When week 1 began in the year before, this steps back to its week-start: 2026 week 2
        // gives 7 - 3 = 4, Monday Jan 5.
        i = no1wkst + (n - 1) * 7;
        if (no1wkst != firstwkst) i -= 7 - firstwkst;
      } else {
        i = no1wkst;
      }
      mark_week(i);
    }
    if (Has(r.by_week_no, 1)) {
      // Week 1 of the next year may begin in this one.
      int i = no1wkst + numweeks * 7;
      if (no1wkst != firstwkst) i -= 7 - firstwkst;
      if (i < yearlen) mark_week(i);
    }
    // A -1 in BYWEEKNO sets lnumweeks to -1, so Has below finds it and these days are marked.
    if (no1wkst) {
      // The days before week 1 belong to the last week of the year before.
      int lnumweeks;
      if (!Has(r.by_week_no, -1)) {
        // The weeks of the year before, counted as this year's are above:
        // over its own length and from its own first week start.
        int lyearweekday = WeekdayOf(Ordinal(y - 1, 1, 1));
        int lno1wkst = ((7 - lyearweekday + r.wkst) % 7 + 7) % 7;
        int lyearlen = IsLeap(y - 1) ? 366 : 365;
        int lwyearlen = lno1wkst >= 4 ? lyearlen + ((lyearweekday - r.wkst) % 7 + 7) % 7 : lyearlen - lno1wkst;
        lnumweeks = lwyearlen / 7 + (lwyearlen % 7) / 4;
      } else {
        lnumweeks = -1;
      }
      if (Has(r.by_week_no, lnumweeks)) {
        for (int i = 0; i < no1wkst; ++i) wnomask[static_cast<std::size_t>(i)] = 1;
      }
    }
  }

  // A day passes only if it passes every filter the rule has; i may reach the next year's first
  // week.
  bool DayPasses(const RRuleData& r, int i) const {
    const YearMasks& mk = *masks;
    if (r.has_by_month && !r.by_month.test(static_cast<std::size_t>(mk.month[i]))) return false;
    if (!r.by_week_no.empty() && !wnomask[static_cast<std::size_t>(i)]) return false;
    // The weekdays of one BYDAY are a union: FR,2WE is every Friday and
    // the second Wednesday, FR,-1FR every Friday.
    const bool numbered = !nwdaymask.empty();
    if (r.has_by_weekday || numbered) {
      const bool plain_day = r.has_by_weekday && r.by_weekday.test(static_cast<std::size_t>(Wday(i)));
      // The numbered mask covers only this year's days.
      const bool numbered_day = numbered && i < yearlen && nwdaymask[static_cast<std::size_t>(i)];
      if (!plain_day && !numbered_day) return false;
    }
    if ((!r.by_month_day.empty() || !r.by_nmonth_day.empty()) && !Has(r.by_month_day, mk.mday[i]) &&
        !Has(r.by_nmonth_day, mk.nmday[i])) {
      return false;
    }
    if (!r.by_year_day.empty()) {
      if (i < yearlen) {
        // Days are checked in positive and negative form: the year's last day is yearlen and -1.
        // Days in the next January are checked by that year's numbering.
        if (!Has(r.by_year_day, i + 1) && !Has(r.by_year_day, i - yearlen)) return false;
      } else if (!Has(r.by_year_day, i + 1 - yearlen) && !Has(r.by_year_day, i - yearlen - nextyearlen)) {
        return false;
      }
    }
    return true;
  }
};

// Each iterator has its own State; the rule data is shared.
RRule::Iterator::Iterator(std::shared_ptr<const RRuleData> rule) : rule_(std::move(rule)), state_(std::make_shared<State>()) {
  const RRuleData& r = *rule_;
  State& s = *state_;
  s.year = r.year;
  s.month = r.month;
  s.day = r.day;
  s.hour = r.hour;
  s.minute = r.minute;
  s.second = r.second;
  s.weekday = r.weekday;
  // Example: wkst Monday and a Wednesday start move the first period back (2 - 0 + 7) % 7 = 2
  // days.
  if (r.freq == RRuleOptions::Freq::kWeekly && s.weekday != r.wkst) {
    // A week's set begins on its week-start day, also in the week of the
    // start: BYSETPOS counts the days before the start too, which are then
    // left out as too early.
    local_days week{days{Ordinal(r.year, r.month, r.day) - (s.weekday - r.wkst + 7) % 7}};
    std::chrono::year_month_day ymd{week};
    s.year = static_cast<int>(ymd.year());
    s.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    s.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    s.weekday = r.wkst;
  }
  s.remaining = r.count;
  // Next reads the year data from the first period on, so it must be built here.
  s.Rebuild(r, s.year, s.month);
}

// Each pass of the loop builds one period, fills pending and steps to the next period. It returns
// an empty value only once the walk is done and pending is used up.
std::optional<WallTime> RRule::Iterator::Next() {
  using Freq = RRuleOptions::Freq;
  const RRuleData& r = *rule_;
  State& s = *state_;
  while (s.next >= s.pending.size()) {
    if (s.done) return std::nullopt;
    s.pending.clear();
    s.next = 0;

    // This period's days.
    int start, end;
    // The period's first day as an index from this year's Jan 1.
    std::int64_t today = Ordinal(s.year, s.month, s.day) - s.yearordinal;
    std::vector<int>& dayset = s.dayset;
    dayset.clear();
    switch (r.freq) {
      case Freq::kYearly:
        start = 0;
        end = s.yearlen;
        break;
      case Freq::kMonthly:
        start = s.masks->range[s.month - 1];
        end = s.masks->range[s.month];
        break;
      // The week runs up to the next week-start day, at most seven days, and can reach into the
      // next January.
      case Freq::kWeekly: {
        int i = static_cast<int>(today);
        start = i;
        for (int j = 0; j < 7; ++j) {
          ++i;
          if (s.Wday(i) == r.wkst) break;
        }
        end = i;
        break;
      }
      default:
        start = static_cast<int>(today);
        end = start + 1;
        break;
    }
    // Only HOURLY reads this, to leave a day that failed the filters.
    bool filtered = false;
    for (int i = start; i < end; ++i) {
      if (s.DayPasses(r, i)) {
        dayset.push_back(i);
      } else {
        filtered = true;
      }
    }

    // This period's times.
    std::vector<int>& hourly = s.hourly;
    hourly.clear();
    const std::vector<int>* times = &r.timeset;
    if (r.freq == Freq::kHourly) {
      if (r.by_hour.empty() || Has(r.by_hour, s.hour)) {
        for (int t : r.hour_times) hourly.push_back(s.hour * 3600 + t);
      }
      times = &hourly;
    }

    // Day index i from this year's Jan 1 plus t seconds, as a wall time.
    auto at = [&](int i, int t) { return WallTime{days{s.yearordinal + i}} + seconds{t}; };
    auto emit = [&](WallTime w) {
      // Times before the start are skipped without using up COUNT; once COUNT is used up, false
      // stops the walk.
      if (w < r.dtstart) return true;
      if (r.count > 0) {
        if (s.remaining == 0) return false;
        --s.remaining;
      }
      s.pending.push_back(w);
      return true;
    };
    bool more = true;
    // Positions count across the period's days times its times, in order. Example: -1 with 5 days
    // and one time gives DivMod(-1, 1) = (-1, 0), so day 4 is the last day; 2 with two times gives
    // DivMod(1, 2) = (0, 1), the first day's second time.
    if (!r.by_set_pos.empty() && !times->empty()) {
      std::vector<WallTime> chosen;
      auto n_times = static_cast<std::int64_t>(times->size());
      auto n_days = static_cast<std::int64_t>(dayset.size());
      for (int pos : r.by_set_pos) {
        auto [daypos, timepos] = pos < 0 ? DivMod(pos, n_times) : DivMod(pos - 1, n_times);
        if (daypos < 0) daypos += n_days;
        if (daypos < 0 || daypos >= n_days) continue;
        WallTime w = at(dayset[static_cast<std::size_t>(daypos)], (*times)[static_cast<std::size_t>(timepos)]);
        // Two positions can name the same instant, as 1 and -n do in a grid of n entries; it is
        // kept once.
        if (std::find(chosen.begin(), chosen.end(), w) == chosen.end()) chosen.push_back(w);
      }
      std::sort(chosen.begin(), chosen.end());
      for (WallTime w : chosen) {
        if (!(more = emit(w))) break;
      }
    } else {
      for (int i : dayset) {
        for (int t : *times) {
          if (!(more = emit(at(i, t)))) break;
        }
        if (!more) break;
      }
    }
    if (!more) s.done = true;
    if (s.pending.empty()) {
      if (++s.idle >= IdleLimit(r.freq)) s.done = true;
    } else {
      s.idle = 0;
    }
    // A done walk still hands out what pending holds before the loop returns an empty value.
    if (s.done) continue;

    // The next period.
    bool fixday = false;
    switch (r.freq) {
      case Freq::kYearly:
        s.year += r.interval;
        if (s.year > kMaxYear) {
          s.done = true;
          continue;
        }
        // The month is left unchanged; Rebuild refreshes the year data and the numbered-weekday
        // mask.
        s.Rebuild(r, s.year, s.month);
        break;
      case Freq::kMonthly: {
        s.month += r.interval;
        if (s.month > 12) {
          // Example: month 11 + 3 = 14 gives DivMod(14, 12) = (1, 2), February of the next year;
          // 24 gives (2, 0), which becomes December of the year after.
          auto [div, mod] = DivMod(s.month, 12);
          s.month = static_cast<int>(mod);
          s.year += static_cast<int>(div);
          if (s.month == 0) {
            s.month = 12;
            --s.year;
          }
        }
        if (s.year > kMaxYear) {
          s.done = true;
          continue;
        }
        s.Rebuild(r, s.year, s.month);
        break;
      }
      case Freq::kWeekly:
        // Steps back to the period's week-start day, then forward interval weeks.
        if (r.wkst > s.weekday) {
          s.day += -(s.weekday + 1 + (6 - r.wkst)) + r.interval * 7;
        } else {
          s.day += -(s.weekday - r.wkst) + r.interval * 7;
        }
        s.weekday = r.wkst;
        fixday = true;
        break;
      case Freq::kDaily:
        s.day += r.interval;
        fixday = true;
        break;
      case Freq::kHourly: {
        if (filtered) {
          // The day is out: jump to the last hour of it the interval reaches.
          s.hour += ((23 - s.hour) / r.interval) * r.interval;
        }
        std::int64_t ndays = 0;
        if (!r.by_hour.empty()) {
          int value = s.hour;
          bool found = false;
          // Up to 24 steps of interval hours, adding up the day carries, until an hour in BYHOUR
          // comes up; if none does, the walk ends.
          for (int k = 0; k < 24 && !found; ++k) {
            auto [div, mod] = DivMod(value + r.interval, 24);
            ndays += div;
            value = static_cast<int>(mod);
            found = Has(r.by_hour, value);
          }
          if (!found) {
            s.done = true;
            continue;
          }
          s.hour = value;
        } else {
          auto [div, mod] = DivMod(s.hour + r.interval, 24);
          ndays = div;
          s.hour = static_cast<int>(mod);
        }
        if (ndays) {
          s.day += static_cast<int>(ndays);
          fixday = true;
        }
        break;
      }
    }
    // Every month has at least 28 days, so smaller days need no carry. Example: Jan 30 + 3 gives
    // 33, then 33 - 31 = Feb 2.
    if (fixday && s.day > 28) {
      int dim = DaysInMonth(s.year, s.month);
      if (s.day > dim) {
        while (s.day > dim) {
          s.day -= dim;
          if (++s.month == 13) {
            s.month = 1;
            if (++s.year > kMaxYear) break;
          }
          dim = DaysInMonth(s.year, s.month);
        }
        if (s.year > kMaxYear) {
          s.done = true;
          continue;
        }
        s.Rebuild(r, s.year, s.month);
      }
    }
  }
  return s.pending[s.next++];
}

}  // namespace vn::config
