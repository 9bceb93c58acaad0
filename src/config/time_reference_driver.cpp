// Answers questions about zone offsets, cron schedules and maintenance
// windows, one a line, for time_reference_test.py, which checks the answers
// against references of its own. Requests are tab-separated; each gets one
// answer line:
//
//   names                                    the canonical zone names, space-separated
//   legacy                                   the legacy zone names, space-separated
//   offset  ZONE  UNIX                       the zone's offset in seconds at UNIX
//   cron    EXPR  ZONE  UNIX                 "NEXT PREV" in Unix seconds ("-" for none),
//                                            or "refused"
//   window  ZONE  STARTS_AT  MINUTES  RRULE  EXDATES  NOW  N
//                                            "ok S-E S-E ..." from Next(NOW, N), or
//                                            "error FIELD: MESSAGE"; EXDATES comma-separated
//
// Instants that are not whole seconds are written with nine decimals.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/cron.h"
#include "config/recurrence.h"
#include "config/zones.h"

namespace {

using vn::config::Instant;

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    std::size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string Seconds(const std::optional<Instant>& t) {
  if (!t) return "-";
  auto ns = t->time_since_epoch().count();
  auto secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
  auto frac = ns - secs * 1'000'000'000;
  return frac == 0 ? std::to_string(secs) : fmt::format("{}.{:09d}", secs, frac);
}

Instant At(const std::string& unix) { return Instant{std::chrono::seconds{std::stoll(unix)}}; }

std::string Answer(const std::vector<std::string>& f) {
  using namespace vn::config;
  if (f[0] == "names" || f[0] == "legacy") {
    std::string out;
    for (std::string_view n : f[0] == "names" ? canonicalZones() : legacyZones()) {
      if (!out.empty()) out += ' ';
      out += n;
    }
    return out;
  }
  if (f[0] == "offset" && f.size() == 3) {
    std::optional<Zone> zone = resolveStoredZone(f[1]);
    if (!zone) return "nozone";
    return std::to_string(zone->OffsetAt(std::chrono::sys_seconds{std::chrono::seconds{std::stoll(f[2])}}));
  }
  if (f[0] == "cron" && f.size() == 4) {
    std::optional<Zone> zone = resolveStoredZone(f[2]);
    if (!zone) return "nozone";
    CronSchedule s;
    try {
      s = ParseCron(f[1]);
    } catch (const CronError&) {
      return "refused";
    }
    return Seconds(s.Next(At(f[3]), *zone)) + " " + Seconds(s.Prev(At(f[3]), *zone));
  }
  if (f[0] == "window" && f.size() == 8) {
    RecurrenceInput in;
    in.timezone = f[1];
    in.starts_at = f[2];
    in.duration_minutes = std::stoll(f[3]);
    in.rrule = f[4];
    if (!f[5].empty()) in.exdates = Split(f[5], ',');
    try {
      Recurrence r = ParseRecurrence(in);
      Expansion e = r.Next(std::chrono::sys_seconds{std::chrono::seconds{std::stoll(f[6])}}, std::stoi(f[7]));
      std::string out = e.error ? "spin" : "ok";
      for (const Occurrence& o : e.occurrences) out += fmt::format(" {}-{}", o.start, o.end);
      return out;
    } catch (const WindowFieldError& e) {
      return std::string("error ") + e.what();
    }
  }
  return "bad request";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << Answer(Split(line, '\t')) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
