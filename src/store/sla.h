// SLA figures: response times of alerts, hourly check figures and the
// outage arithmetic behind check and component uptime over a period.
//
//   ResponseTimes t = store.AlertResponseTimes({"web"}, from, to)["web"];
//   std::optional<std::int64_t> mtta = t.MTTA();
//   auto [uptime, judged] = CheckUptime(store.CheckHours("web", from, to), check.CreatedAt, to);
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/status_pages.h"

namespace vn::store {

// Seconds to the nearest whole second, halves away from zero.
std::int64_t RoundSeconds(double s);

struct ResponseTimes {
  std::int64_t Alerts = 0;
  std::int64_t Acknowledged = 0;
  std::int64_t Resolved = 0;
  std::int64_t AckSeconds = 0;
  std::int64_t FixSeconds = 0;

  void Add(const ResponseTimes& o);
  // Mean seconds to acknowledge / resolve; absent when none was.
  std::optional<std::int64_t> MTTA() const;
  std::optional<std::int64_t> MTTR() const;
};

struct CheckHour {
  std::string Check;
  std::int64_t Start = 0;
  std::int64_t Runs = 0;
  std::int64_t Up = 0;
  std::int64_t Degraded = 0;
  std::int64_t Down = 0;
  std::int64_t Errors = 0;
  std::int64_t Maintenance = 0;
};

struct PeriodUptime {
  std::optional<double> UptimePercent;  // absent when nothing was observed
  std::int64_t Outages = 0;
  std::int64_t DowntimeSeconds = 0;
  std::int64_t LongestDowntimeSeconds = 0;
};

// One check's hours, oldest first: its uptime and its judged runs. Each
// hour's share of down runs counts as downtime, but never more than the part
// of the hour that was observed: after the check was created (`created_at`,
// Unix seconds) and before the period's end (`to`).
std::pair<PeriodUptime, std::int64_t> CheckUptime(const std::vector<CheckHour>& hours, std::int64_t created_at,
                                                  std::int64_t to);

// A component over [from, to): its uptime and the seconds left out as
// maintenance (spans sorted and disjoint; hidden phases do not count).
std::pair<PeriodUptime, std::int64_t> ComponentUptime(const std::vector<StatusPhase>& phases,
                                                      std::int64_t created_at, std::int64_t from, std::int64_t to,
                                                      const std::vector<Span>& maintenance);

}  // namespace vn::store
