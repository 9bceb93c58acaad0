// Daily uptime and SLA figures of status components and checks: pure
// arithmetic over phases, maintenance spans and hourly check buckets. Time
// in state "major" counts fully as downtime, "partial" at 0.3, others not at
// all; time in "maintenance" and inside maintenance spans is not observed.
//
//   UptimeSummary s = DailyUptime(phases, created_at, 90, now, *config::loadZone("Europe/Berlin"), spans);
//   PeriodUptime u = ComponentUptime(phases, created_at, from, to, spans).first;
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/status_pages.h"

namespace vn::config {
class Zone;
}  // namespace vn::config

namespace vn::store {

struct DayUptime {
  std::string Date;              // YYYY-MM-DD in the page's zone
  std::optional<double> Uptime;  // absent: nothing observed that day
  std::int64_t DowntimeSeconds = 0;
  std::int64_t MaintenanceSeconds = 0;
  std::string Worst = "operational";
};

struct UptimeSummary {
  std::vector<DayUptime> Days;  // oldest first, today last
  std::optional<double> Uptime;
};

// [Start, End) with the worst state of the phases covering all of it.
struct StateSegment {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::string State;
};

// The weight of a state's time as downtime.
double DowntimeWeight(std::string_view state);

// Consecutive segments covering [from, to); none when from == to.
std::vector<StateSegment> worstSegments(const std::vector<StatusPhase>& phases, std::int64_t from, std::int64_t to);

struct WeightedDowntime {
  std::int64_t maintenance = 0;
  std::string worst = "operational";
  double downtime = 0;
};
WeightedDowntime weightedDowntime(const std::vector<StatusPhase>& phases, std::int64_t from, std::int64_t to);

// The parts of [from, to) outside `maintenance` (sorted, disjoint).
std::vector<Span> serviceSpans(std::int64_t from, std::int64_t to, const std::vector<Span>& maintenance);

// One entry per calendar day in `zone` (days 23 or 25 hours long at a clock
// change), the last one today up to `now`. Hidden phases do not count.
UptimeSummary DailyUptime(const std::vector<StatusPhase>& phases, std::int64_t created_at, std::int64_t days,
                          std::int64_t now, const config::Zone& zone, const std::vector<Span>& maintenance);

}  // namespace vn::store
