#include "config/recurrence.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"
#include "base/unicode.h"

namespace vn::config {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

const base::Error errRecurrenceSpin = base::Error::Sentinel("store: recurrence walked too far");

WindowFieldError::WindowFieldError(std::string field, std::string message)
    : base::Error(field + ": " + message, nullptr), field_(std::move(field)), message_(std::move(message)) {}

namespace {

constexpr std::int64_t kMaxWindowSeconds = 90 * 86400;
constexpr std::int64_t kMaxDurationMinutes = 129600;  // 90 days
constexpr std::size_t kMaxExdates = 200;
constexpr std::size_t kMaxSteps = 500000;
constexpr std::int64_t kNextHorizon = std::int64_t{1} << 40;
constexpr const char* kWantLocal = "want local time as YYYY-MM-DDTHH:MM";

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// A calendar date and time of day from their fields, or nullopt when the
// fields do not form a real one.
std::optional<WallTime> Civil(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::local_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

// "YYYY-MM-DDTHH:MM" with an hour of one or two digits.
std::optional<WallTime> ParseLocal(std::string_view s) {
  if (s.size() < 15 || s.size() > 16) return std::nullopt;
  std::string_view hour = s.substr(11, s.size() - 14);
  if (!Digits(s.substr(0, 4)) || s[4] != '-' || !Digits(s.substr(5, 2)) || s[7] != '-' || !Digits(s.substr(8, 2)) ||
      s[10] != 'T' || !Digits(hour) || s[s.size() - 3] != ':' || !Digits(s.substr(s.size() - 2))) {
    return std::nullopt;
  }
  return Civil(Num(s.substr(0, 4)), Num(s.substr(5, 2)), Num(s.substr(8, 2)), Num(hour), Num(s.substr(s.size() - 2)), 0);
}

[[noreturn]] void Fail(std::string field, std::string message) {
  throw WindowFieldError(std::move(field), std::move(message));
}

// UNTIL as a UTC date-time ("...Z"), a local date-time, or a local date
// (its last second).
sys_seconds ParseUntil(std::string_view v, const Zone& zone) {
  auto date = [&](std::string_view s) -> bool { return s.size() == 8 && Digits(s); };
  if ((v.size() == 16 && v[15] == 'Z') || v.size() == 15) {
    std::string_view time = v.substr(9, 6);
    if (date(v.substr(0, 8)) && v[8] == 'T' && time.size() == 6 && Digits(time)) {
      if (auto w = Civil(Num(v.substr(0, 4)), Num(v.substr(4, 2)), Num(v.substr(6, 2)), Num(time.substr(0, 2)),
                         Num(time.substr(2, 2)), Num(time.substr(4, 2)))) {
        if (v.size() == 16) return sys_seconds{w->time_since_epoch()};
        return resolveWall(*w, zone);
      }
    }
  } else if (date(v)) {
    if (auto w = Civil(Num(v.substr(0, 4)), Num(v.substr(4, 2)), Num(v.substr(6, 2)), 23, 59, 59)) {
      return resolveWall(*w, zone);
    }
  }
  Fail("rrule", fmt::format("UNTIL {} is not a date or date-time", base::Quote(v)));
}

}  // namespace

sys_seconds resolveWall(WallTime wall, const Zone& zone) {
  sys_seconds as_utc{wall.time_since_epoch()};
  std::int64_t o1 = zone.OffsetAt(as_utc - hours{24});
  std::int64_t o2 = zone.OffsetAt(as_utc + hours{24});
  std::optional<sys_seconds> best;
  for (std::int64_t o : {o1, o2}) {
    sys_seconds candidate = as_utc - seconds{o};
    if (sameWall(candidate, wall, zone) && (!best || candidate < *best)) best = candidate;
  }
  if (best) return *best;
  // In a gap: the offset from before it reads as the wall time moved later
  // by the gap's length.
  return as_utc - seconds{o1};
}

bool sameWall(sys_seconds at, WallTime wall, const Zone& zone) { return zone.ToLocal(at) == wall; }

Expansion Recurrence::Between(sys_seconds from, sys_seconds to, int limit) const {
  Expansion out;
  if (!rule_) {
    sys_seconds s = resolveWall(start_, zone_);
    sys_seconds e = resolveWall(end_, zone_);
    if (s < to && e > from) out.occurrences.push_back({s.time_since_epoch().count(), e.time_since_epoch().count()});
    return out;
  }
  RRule::Iterator it = rule_->Begin();
  for (std::size_t steps = 0;; ++steps) {
    if (steps >= kMaxSteps) {
      out.error = errRecurrenceSpin;
      return out;
    }
    std::optional<WallTime> next = it.Next();
    if (!next) return out;
    sys_seconds s = resolveWall(*next, zone_);
    if (until_ && s > *until_) return out;
    if (s >= to) return out;
    sys_seconds e = s + duration_;
    if (e <= from || exdates_.count(s.time_since_epoch().count())) continue;
    out.occurrences.push_back({s.time_since_epoch().count(), e.time_since_epoch().count()});
    if (limit > 0 && out.occurrences.size() >= static_cast<std::size_t>(limit)) return out;
  }
}

Expansion Recurrence::Next(sys_seconds now, int n) const {
  return Between(now + seconds{1}, sys_seconds{seconds{kNextHorizon}}, n);
}

bool Recurrence::startsAt(sys_seconds at) const {
  Expansion e = Between(at, at + seconds{1}, 0);
  if (e.error) return false;
  return std::any_of(e.occurrences.begin(), e.occurrences.end(),
                     [&](const Occurrence& o) { return o.start == at.time_since_epoch().count(); });
}

namespace {

// The rule's text, with UNTIL taken out and the parts this system refuses
// refused; the rest is the expander's.
void ParseRule(std::string_view text, const Zone& zone, WallTime start,
               std::optional<RRule>& rule, std::optional<sys_seconds>& until) {
  if (text.substr(0, 6) == "RRULE:") text.remove_prefix(6);
  std::vector<std::string_view> kept;
  while (true) {
    std::size_t semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    std::size_t eq = part.find('=');
    std::string name = base::UpperASCII(base::TrimSpace(part.substr(0, eq)));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name == "FREQ" && (base::UpperASCII(value) == "SECONDLY" || base::UpperASCII(value) == "MINUTELY")) {
      Fail("rrule", fmt::format("FREQ={} is not supported; the finest is HOURLY", base::UpperASCII(value)));
    }
    if (name == "TZID" || name == "DTSTART") {
      Fail("rrule", fmt::format("must not carry {}; starts_at and timezone give it", name));
    }
    if (name == "UNTIL") {
      until = ParseUntil(value, zone);
    } else {
      kept.push_back(part);
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += ';';
    joined.append(kept[i]);
  }
  try {
    RRuleOptions options = RRuleOptions::Parse(joined);
    if (options.count > 0 && until) Fail("rrule", "give COUNT or UNTIL, not both");
    rule = RRule::Build(options, start);
  } catch (const RRuleError& e) {
    Fail("rrule", e.Message());
  }
}

}  // namespace

Recurrence ParseRecurrence(const RecurrenceInput& in) {
  if (in.timezone.empty()) Fail("timezone", "is required");
  std::optional<Zone> zone = loadZone(in.timezone);
  if (!zone) Fail("timezone", fmt::format("unknown IANA timezone {}", base::Quote(in.timezone)));
  std::optional<WallTime> start = ParseLocal(in.starts_at);
  if (!start) Fail("starts_at", kWantLocal);
  Recurrence r(*zone);
  r.start_ = *start;

  if (base::TrimSpace(in.rrule).empty()) {
    if (in.ends_at.empty()) Fail("ends_at", "is required for a one-off window");
    if (in.duration_minutes != 0) Fail("duration_minutes", "is for a recurring window; a one-off window takes ends_at");
    if (!in.exdates.empty()) Fail("exdates", "is for a recurring window");
    std::optional<WallTime> end = ParseLocal(in.ends_at);
    if (!end) Fail("ends_at", kWantLocal);
    r.end_ = *end;
    sys_seconds s = resolveWall(*start, *zone);
    sys_seconds e = resolveWall(*end, *zone);
    if (e <= s) Fail("ends_at", "must be after starts_at");
    if ((e - s).count() > kMaxWindowSeconds) Fail("ends_at", "a window lasts at most 90 days");
    return r;
  }

  if (!in.ends_at.empty()) Fail("ends_at", "is for a one-off window; a recurring window takes duration_minutes");
  if (in.duration_minutes <= 0) Fail("duration_minutes", "is required for a recurring window");
  if (in.duration_minutes > kMaxDurationMinutes) Fail("duration_minutes", "a window lasts at most 90 days");
  r.duration_ = minutes{in.duration_minutes};
  ParseRule(in.rrule, *zone, *start, r.rule_, r.until_);
  if (in.exdates.size() > kMaxExdates) Fail("exdates", fmt::format("at most {}", kMaxExdates));
  if (in.exdates.empty()) return r;

  // One walk of the rule serves every exdate: its naive occurrences up to a
  // few days past the latest exdate (offsets and gaps move a reading by
  // less than that), at most as many as Between walks.
  std::vector<std::optional<WallTime>> wanted;
  std::optional<WallTime> latest;
  for (const std::string& x : in.exdates) {
    wanted.push_back(ParseLocal(x));
    if (!wanted.back()) break;
    latest = latest ? std::max(*latest, *wanted.back()) : *wanted.back();
  }
  std::vector<WallTime> walked;
  bool truncated = false;
  if (latest) {
    RRule::Iterator it = r.rule_->Begin();
    while (true) {
      if (walked.size() >= kMaxSteps) {
        truncated = true;
        break;
      }
      std::optional<WallTime> next = it.Next();
      if (!next) break;
      walked.push_back(*next);
      if (*next > *latest + days{3}) break;
    }
  }
  // The first occurrence (in walk order) whose start lies past UNTIL: the
  // walk of Between stops there. Only occurrences near UNTIL can be the
  // first, since a start differs from its reading by less than a day.
  std::size_t until_stop = walked.size();
  if (r.until_) {
    WallTime near{r.until_->time_since_epoch() - days{2}};
    for (std::size_t k = std::lower_bound(walked.begin(), walked.end(), near) - walked.begin(); k < walked.size(); ++k) {
      if (resolveWall(walked[k], *zone) > *r.until_) {
        until_stop = k;
        break;
      }
    }
  }

  for (std::size_t i = 0; i < in.exdates.size(); ++i) {
    std::string field = fmt::format("exdates[{}]", i);
    if (i >= wanted.size() || !wanted[i]) Fail(field, kWantLocal);
    WallTime n = *wanted[i];
    sys_seconds at = resolveWall(n, *zone);
    // The rule itself has an occurrence at that wall time.
    bool accepted = std::binary_search(walked.begin(), walked.end(), n);
    if (!accepted) {
      // Or an occurrence starts at its instant (a moved start named by the
      // time it moved to), as Between from there would find it. Exdates
      // already accepted do not hide it: a moved start may be listed in
      // both its forms, in either order.
      std::size_t k = std::lower_bound(walked.begin(), walked.end(), n - days{3}) - walked.begin();
      bool stopped = false;
      for (; k < std::min(until_stop, walked.size()); ++k) {
        sys_seconds s = resolveWall(walked[k], *zone);
        if (s >= at + seconds{1}) {
          stopped = true;
          break;
        }
        if (s + r.duration_ <= at) continue;
        if (s == at) accepted = true;
      }
      // A walk that ran out of steps before it stopped is a spin: no answer.
      if (!stopped && k >= walked.size() && truncated) accepted = false;
    }
    if (!accepted) Fail(field, "is not an occurrence of the window");
    r.exdates_.insert(at.time_since_epoch().count());
  }
  return r;
}

const valid::Fields<Occurrence>& Occurrence::Describe() {
  static const valid::Fields<Occurrence> f{
      {&Occurrence::start, "start"},
      {&Occurrence::end, "end"},
  };
  return f;
}

}  // namespace vn::config
