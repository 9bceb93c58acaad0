// Labels and time forms of public status pages.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "config/zones.h"
#include "server/status_public.h"
#include "server/status_render.h"

namespace vn::server::internal {
namespace {

using std::chrono::sys_seconds;

// Indexed by month minus one, so month 1 gives "Jan".
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by the C encoding of the weekday, where 0 is Sunday.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

struct Local {
  int year;
  unsigned month;  // 1..12
  unsigned day;
  unsigned weekday;  // 0 Sunday
  int hour;
  int minute;
  int yday;  // day of the year, 0-based
};

// Floors the zone's wall time to the local day, so times before the epoch still land on the right
// date; hour and minute come from seconds past local midnight, 50730 s giving 14:05.
Local localOf(std::int64_t t, const config::Zone& z) {
  const auto local = z.ToLocal(sys_seconds{std::chrono::seconds{t}});
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{date::local_days{day.time_since_epoch()}};
  const auto secs = (local - day).count();
  const date::local_days jan1{ymd.year() / 1 / 1};
  return Local{.year = static_cast<int>(ymd.year()),
               .month = static_cast<unsigned>(ymd.month()),
               .day = static_cast<unsigned>(ymd.day()),
               .weekday = date::weekday{date::local_days{day.time_since_epoch()}}.c_encoding(),
               .hour = static_cast<int>(secs / 3600),
               .minute = static_cast<int>(secs % 3600 / 60),
               .yday = static_cast<int>((date::local_days{day.time_since_epoch()} - jan1).count())};
}

// The zone database's abbreviation in force at `t` ("CET", "EDT"; a
// numeric offset such as "+03" where the zone has no lettered one).
std::string abbrev(std::int64_t t, const config::Zone& z) {
  // UTC is answered directly, without a lookup in the zone database.
  if (z.Name() == "UTC") return "UTC";
  try {
    return date::locate_zone(std::string(z.Name()))->get_info(sys_seconds{std::chrono::seconds{t}}).abbrev;
  } catch (const std::exception&) {
    // A zone that loaded once is in the database; should it ever not be,
    // the numeric offset still names the time.
    const std::int64_t off = z.OffsetAt(sys_seconds{std::chrono::seconds{t}});
    // An offset of 19800 s gives "+0530", 10800 s gives "+03" and -12600 s gives "-0330".
    return fmt::format("{}{:02}{}", off < 0 ? '-' : '+', std::abs(off) / 3600,
                       off % 3600 == 0 ? std::string() : fmt::format("{:02}", std::abs(off) % 3600 / 60));
  }
}

// Built once and shared by stateLabel and barLabel; the views point at string literals and stay
// valid.
const std::map<std::string_view, std::string_view>& stateLabels() {
  static const std::map<std::string_view, std::string_view> m = {{"operational", "Operational"},
                                                                  {"maintenance", "Under maintenance"},
                                                                  {"degraded", "Degraded performance"},
                                                                  {"partial", "Partial outage"},
                                                                  {"major", "Major outage"}};
  return m;
}

// An unknown key yields an empty view rather than an error.
std::string_view labelOf(const std::map<std::string_view, std::string_view>& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? std::string_view() : it->second;
}

// Severity order groupBars uses to pick a column's worst class; an unknown class ranks with nodata
// at 0.
int barRank(std::string_view cls) {
  static const std::map<std::string_view, int> m = {{"nodata", 0}, {"ok", 1},    {"maintenance", 2},
                                                    {"degraded", 3}, {"minor", 4}, {"major", 5}};
  auto it = m.find(cls);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::string clockForm(std::int64_t t, const config::Zone& z) {
  Local l = localOf(t, z);
  return fmt::format("{:02}:{:02}", l.hour, l.minute);
}
std::string dayForm(std::int64_t t, const config::Zone& z) {
  Local l = localOf(t, z);
  return fmt::format("{} {}", kMonths[l.month - 1], l.day);
}
// Composes "Mar 7, 14:05"; fullForm adds the abbreviation, as in "Mar 7, 14:05 CET".
std::string dateClockForm(std::int64_t t, const config::Zone& z) { return dayForm(t, z) + ", " + clockForm(t, z); }
std::string fullForm(std::int64_t t, const config::Zone& z) { return dateClockForm(t, z) + " " + abbrev(t, z); }
std::string clockZoneForm(std::int64_t t, const config::Zone& z) { return clockForm(t, z) + " " + abbrev(t, z); }
std::string weekdayForm(std::int64_t t, const config::Zone& z) { return kWeekdays[localOf(t, z).weekday]; }
std::string monthForm(std::int64_t t, const config::Zone& z) { return kMonths[localOf(t, z).month - 1]; }
std::string dayNumberForm(std::int64_t t, const config::Zone& z) { return std::to_string(localOf(t, z).day); }

// Two instants share a day when their local year and day of year match in the zone, not in UTC.
bool sameDay(std::int64_t a, std::int64_t b, const config::Zone& z) {
  Local la = localOf(a, z), lb = localOf(b, z);
  return la.year == lb.year && la.yday == lb.yday;
}

std::int64_t calendarDaysBefore(std::int64_t now, int days, const config::Zone& z) {
  // The same wall clock `days` days earlier, mapped back with the offset in
  // force then (a step over a clock change moves it by the change).
  const std::int64_t local = now + z.OffsetAt(sys_seconds{std::chrono::seconds{now}}) - std::int64_t{days} * 86400;
  // The offset depends on the instant sought, so it is taken twice: at the wall time read as UTC,
  // then at that guess. Noon at +02 now with +01 three days back gives 11:00 UTC, noon local then.
  const std::int64_t guess = local - z.OffsetAt(sys_seconds{std::chrono::seconds{local}});
  return local - z.OffsetAt(sys_seconds{std::chrono::seconds{guess}});
}

std::string_view stateLabel(std::string_view state) { return labelOf(stateLabels(), state); }

// Differs from stateLabel only for operational and maintenance, which read as page-wide headlines.
std::string_view overallLabel(std::string_view state) {
  static const std::map<std::string_view, std::string_view> m = {{"operational", "All systems operational"},
                                                                  {"maintenance", "Scheduled maintenance"},
                                                                  {"degraded", "Degraded performance"},
                                                                  {"partial", "Partial outage"},
                                                                  {"major", "Major outage"}};
  return labelOf(m, state);
}

std::string_view stageLabel(std::string_view stage) {
  static const std::map<std::string_view, std::string_view> m = {{"investigating", "Investigating"},
                                                                  {"identified", "Identified"},
                                                                  {"monitoring", "Monitoring"},
                                                                  {"resolved", "Resolved"}};
  return labelOf(m, stage);
}

// An unknown state ranks 0, the same as operational.
int stateRank(std::string_view state) {
  static const std::map<std::string_view, int> m = {
      {"operational", 0}, {"maintenance", 1}, {"degraded", 2}, {"partial", 3}, {"major", 4}};
  auto it = m.find(state);
  return it == m.end() ? 0 : it->second;
}

// Whole minutes only: 59 s or a negative span gives "under a minute", 5400 s gives "1 h 30 min",
// and from 2880 minutes leftover minutes drop, so 3000 minutes gives "2 d 2 h".
std::string spanLabel(std::int64_t seconds) {
  const std::int64_t m = seconds / 60;
  if (m <= 0) return "under a minute";
  if (m < 60) return fmt::format("{} min", m);
  if (m < 2880) {
    if (m % 60 == 0) return fmt::format("{} h", m / 60);
    return fmt::format("{} h {} min", m / 60, m % 60);
  }
  const std::int64_t d = m / 1440, h = m % 1440 / 60;
  if (m % 1440 == 0) return fmt::format("{} d", d);
  return fmt::format("{} d {} h", d, h);
}

// Two decimals after rounding, so 0.99996 shows as "100.00%".
std::string formatUptime(double ratio) { return fmt::format("{:.2f}%", ratio * 100); }

// Downtime is checked before the worst state: 30 minutes or more is major and any downtime minor,
// so a maintenance day with downtime shows minor.
std::string barClass(const store::DayUptime& d) {
  if (!d.Uptime) return d.Worst == "maintenance" ? "maintenance" : "nodata";
  if (d.DowntimeSeconds >= 1800) return "major";
  if (d.DowntimeSeconds > 0) return "minor";
  if (d.Worst == "degraded") return "degraded";
  if (d.Worst == "maintenance") return "maintenance";
  return "ok";
}

// A day at 0.9965 uptime, 241 s down, worst state degraded reads Date + ": 99.65% up, 5 min down
// (degraded performance)"; downtime rounds up to whole minutes.
std::string barLabel(const store::DayUptime& d) {
  std::string out = d.Date;
  if (!d.Uptime) return out + (d.Worst == "maintenance" ? ": under maintenance" : ": no data");
  out += fmt::format(": {:.2f}% up", *d.Uptime * 100);
  if (d.DowntimeSeconds > 0) out += fmt::format(", {} min down", (d.DowntimeSeconds + 59) / 60);
  if (d.Worst != "operational") out += " (" + base::LowerASCII(stateLabel(d.Worst)) + ")";
  return out;
}

// Chooses dark or white text for an accent: each byte is linearized from sRGB and weighted into
// relative luminance, and above 0.179 dark text wins, so "#ffffff" gives "#15181c" and "#000000"
// gives "#ffffff". Empty, over-long or non-hex input falls back to white.
std::string onAccent(std::string_view accent) {
  std::string_view hex = accent;
  if (hex.starts_with('#')) hex.remove_prefix(1);
  if (hex.empty() || hex.size() > 8) return "#ffffff";
  std::uint32_t v = 0;
  for (char c : hex) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return "#ffffff";
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  auto lin = [](std::uint32_t byte) {
    const double c = static_cast<double>(byte & 0xff) / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double l = 0.2126 * lin(v >> 16) + 0.7152 * lin(v >> 8) + 0.0722 * lin(v);
  return l > 0.179 ? "#15181c" : "#ffffff";
}

// Upper-cases the first character of the trimmed title, appended as UTF-8; the result is empty
// when ValidUTF8Prefix gives 0.
std::string initialOf(std::string_view title) {
  title = base::TrimSpace(title);
  const std::size_t n = base::ValidUTF8Prefix(title);
  if (n == 0) return "";
  std::string out;
  base::AppendRune(out, base::ToUpper((*base::DecodeUTF8(title.substr(0, n)))[0]));
  return out;
}

// One takes the bare noun; any other count, zero included, appends "s": 3 and "incident" give "3
// incidents".
std::string countLabel(std::size_t n, std::string_view noun) {
  return n == 1 ? "1 " + std::string(noun) : fmt::format("{} {}s", n, noun);
}

std::string sinceLabel(std::int64_t at, std::int64_t now, const config::Zone& z) {
  // A zero time stands for no time and gives an empty label.
  if (at == 0) return "";
  return sameDay(at, now, z) ? clockZoneForm(at, z) : fullForm(at, z);
}

std::string maintenanceWhen(std::int64_t start, std::int64_t end, const config::Zone& z) {
  // A window within one local day names the zone once, as "Mar 7, 14:00 – 16:00 CET"; one crossing
  // midnight gives both ends in full.
  if (sameDay(start, end, z)) return dateClockForm(start, z) + " – " + clockZoneForm(end, z);
  return fullForm(start, z) + " – " + fullForm(end, z);
}

// Merges members' daily bars into one row as long as the first member's; each column takes the
// class of highest barRank, ties keeping the earlier member, and bars step 5 along x per day.
std::vector<StatusBar> groupBars(const std::vector<GroupMember>& members) {
  std::vector<StatusBar> bars;
  if (members.empty()) return bars;
  const std::size_t n = members.front().days.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string worst;
    const GroupMember* who = nullptr;
    for (const GroupMember& m : members) {
      if (i >= m.days.size()) continue;
      std::string cls = barClass(m.days[i]);
      if (who == nullptr || barRank(cls) > barRank(worst)) {
        worst = cls;
        who = &m;
      }
    }
    const std::string& date = members.front().days[i].Date;
    StatusBar b{.x = static_cast<int>(5 * i), .cls = worst, .label = {}};
    if (worst == "ok") {
      b.label = date + ": no downtime";
    } else if (worst == "nodata") {
      b.label = date + ": no data";
    } else {
      // The chosen member's own label loses its date prefix and gains its name, giving date + ":
      // API, 99.65% up, 5 min down".
      std::string own = barLabel(who->days[i]);
      const std::string lead = who->days[i].Date + ": ";
      if (own.starts_with(lead)) own.erase(0, lead.size());
      b.label = date + ": " + who->name + ", " + own;
    }
    bars.push_back(std::move(b));
  }
  return bars;
}

std::vector<StatusStep> incidentSteps(const store::PageIncident& inc, std::string_view stage, const config::Zone& z) {
  static constexpr std::array<std::string_view, 4> kStages = {"investigating", "identified", "monitoring", "resolved"};
  std::map<std::string, std::int64_t, std::less<>> first;
  for (const store::PageUpdate& u : inc.Updates) {
    if (u.Stage.empty()) continue;
    auto it = first.find(u.Stage);
    // Each stage keeps its earliest update time; updates without a stage are skipped.
    if (it == first.end() || u.At < it->second) first[u.Stage] = u.At;
  }
  // A resolved incident takes its resolution time for that step, overriding any update's.
  if (inc.State == "resolved") first["resolved"] = inc.ResolvedAt;
  int cur = -1;
  for (int i = 0; i < 4; ++i) {
    if (kStages[static_cast<std::size_t>(i)] == stage) cur = i;
  }
  std::vector<StatusStep> steps;
  steps.push_back({.label = "Started", .at = clockForm(inc.StartedAt, z), .status = cur == -1 ? "cur" : "done"});
  for (int i = 0; i < 4; ++i) {
    const std::string_view s = kStages[static_cast<std::size_t>(i)];
    StatusStep st{.label = std::string(stageLabel(s)), .at = {}, .status = "todo"};
    if (i < cur || (i == cur && s == "resolved")) {
      st.status = "done";
    } else if (i == cur) {
      st.status = "cur";
    }
    if (i <= cur) {
      if (auto it = first.find(s); it != first.end()) {
        // Only reached stages show a time, as a clock on the start's day and with the date
        // otherwise.
        st.at = sameDay(it->second, inc.StartedAt, z) ? clockForm(it->second, z) : dateClockForm(it->second, z);
      }
    }
    steps.push_back(std::move(st));
  }
  return steps;
}

// Pools the last `days` entries of every summary and averages their downtime, so summaries with
// more measured days weigh more; days without uptime are skipped. Days of 1.0 and 0.98 give 0.99;
// nothing counted, as with days 0, gives nullopt.
std::optional<double> meanUptime(const std::vector<store::UptimeSummary>& sums, std::size_t days) {
  std::size_t counted = 0;
  double down = 0;
  for (const store::UptimeSummary& s : sums) {
    const std::size_t from = s.Days.size() > days ? s.Days.size() - days : 0;
    for (std::size_t i = from; i < s.Days.size(); ++i) {
      if (!s.Days[i].Uptime) continue;
      ++counted;
      down += 1 - *s.Days[i].Uptime;
    }
  }
  if (counted == 0) return std::nullopt;
  return 1 - down / static_cast<double>(counted);
}

}  // namespace vn::server::internal
