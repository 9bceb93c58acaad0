// Daily uptime of a component: phases cut into worst-state segments,
// weighted, and summed per calendar day of the page's zone.
#include "store/uptime.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "config/zones.h"

namespace vn::store {

// major counts in full and partial at 0.3. Every other state, maintenance and operational
// included, counts as zero, so 600 s of partial weighs 180 s.
double DowntimeWeight(std::string_view state) {
  if (state == "major") return 1.0;
  if (state == "partial") return 0.3;
  return 0;
}

// Cuts the window at every clamped phase start and end. Because each overlapping phase's bounds
// are cuts, a phase covers a piece wholly or not at all. Each piece takes the worst state among
// the phases that cover it, and a piece with none stays operational. For a window 0–100 with
// partial over 20–60 and major over 40–80, the cuts are 0, 20, 40, 60, 80 and 100.
std::vector<StateSegment> worstSegments(const std::vector<StatusPhase>& phases, std::int64_t from, std::int64_t to) {
  std::vector<StateSegment> out;
  if (from >= to) return out;
  std::vector<const StatusPhase*> overlapping;
  std::vector<std::int64_t> cuts{from, to};
  for (const StatusPhase& p : phases) {
    // Phases that only touch the window's edges are skipped, and a phase with no EndedAt runs to
    // `to`.
    if (p.StartedAt >= to || (p.EndedAt && *p.EndedAt <= from)) continue;
    overlapping.push_back(&p);
    cuts.push_back(std::max(p.StartedAt, from));
    cuts.push_back(p.EndedAt ? std::min(*p.EndedAt, to) : to);
  }
  std::sort(cuts.begin(), cuts.end());
  // Removing duplicate cuts keeps out zero-length segments.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    StateSegment s{cuts[i], cuts[i + 1], "operational"};
    for (const StatusPhase* p : overlapping) {
      const bool covers = p->StartedAt <= s.Start && (!p->EndedAt || *p->EndedAt >= s.End);
      if (covers && WorseState(p->State, s.State)) s.State = p->State;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Maintenance seconds are summed unweighted and apart from the weighted downtime.
WeightedDowntime weightedDowntime(const std::vector<StatusPhase>& phases, std::int64_t from, std::int64_t to) {
  WeightedDowntime out;
  for (const StateSegment& s : worstSegments(phases, from, to)) {
    const std::int64_t d = s.End - s.Start;
    out.downtime += static_cast<double>(d) * DowntimeWeight(s.State);
    if (s.State == "maintenance") out.maintenance += d;
    if (WorseState(s.State, out.worst)) out.worst = s.State;
  }
  return out;
}

// Walks the spans with a cursor, so it relies on them being ordered by start. From 0 to 100, with
// maintenance over 20–30 and 50–120, the result is 0–20 and 30–50.
std::vector<Span> serviceSpans(std::int64_t from, std::int64_t to, const std::vector<Span>& maintenance) {
  std::vector<Span> out;
  std::int64_t cursor = from;
  for (const Span& m : maintenance) {
    if (m.End <= cursor || m.Start >= to) continue;
    if (cursor < m.Start) out.push_back({cursor, m.Start});
    // Maintenance that reaches `to` leaves no trailing piece.
    if (m.End >= to) return out;
    cursor = m.End;
  }
  out.push_back({cursor, to});
  return out;
}

namespace {

// The instant local midnight of `day` falls on in the zone. Two rounds
// settle the offset, as it can differ between the guess and the answer only
// across a clock change.
std::int64_t localMidnight(const config::Zone& zone, std::chrono::local_days day) {
  const std::int64_t local = std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
  // The first guess takes the offset at the local wall time read as UTC. The second round takes
  // the offset at that guess.
  std::int64_t t = local - zone.OffsetAt(std::chrono::sys_seconds{std::chrono::seconds{local}});
  t = local - zone.OffsetAt(std::chrono::sys_seconds{std::chrono::seconds{t}});
  return t;
}

}  // namespace

UptimeSummary DailyUptime(const std::vector<StatusPhase>& all_phases, std::int64_t created_at, std::int64_t days,
                          std::int64_t now, const config::Zone& zone, const std::vector<Span>& maintenance) {
  std::vector<StatusPhase> phases;
  for (const StatusPhase& p : all_phases) {
    if (!p.Hidden) phases.push_back(p);
  }
  UptimeSummary out;
  const std::chrono::local_days today =
      std::chrono::floor<std::chrono::days>(zone.ToLocal(std::chrono::sys_seconds{std::chrono::seconds{now}}));
  double total_observed = 0;
  double total_down = 0;
  // Goes from the oldest day to the newest, so Days ends with today.
  for (std::int64_t i = days - 1; i >= 0; --i) {
    const std::chrono::local_days day = today - std::chrono::days{i};
    const std::int64_t day_start = localMidnight(zone, day);
    const std::int64_t day_end = localMidnight(zone, day + std::chrono::days{1});
    DayUptime d;
    const std::chrono::year_month_day ymd{day};
    d.Date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()));
    // Clipping to creation and to now leaves days before creation with nothing observed and no
    // Uptime set.
    const std::int64_t from = std::max(day_start, created_at);
    const std::int64_t to = std::min(day_end, now);
    double observed = 0;
    double down = 0;
    if (from < to) {
      for (const Span& s : serviceSpans(from, to, maintenance)) {
        WeightedDowntime w = weightedDowntime(phases, s.Start, s.End);
        observed += static_cast<double>(s.End - s.Start - w.maintenance);
        down += w.downtime;
        if (WorseState(w.worst, d.Worst)) d.Worst = w.worst;
      }
      // The result covers both maintenance spans and maintenance-state phases.
      d.MaintenanceSeconds = (to - from) - static_cast<std::int64_t>(observed);
    }
    if (observed > 0) {
      d.Uptime = 1 - down / observed;
      // Rounds to the nearest second.
      d.DowntimeSeconds = static_cast<std::int64_t>(down + 0.5);
      total_observed += observed;
      total_down += down;
    }
    out.Days.push_back(std::move(d));
  }
  // The overall figure weights each day by its observed seconds instead of averaging the daily
  // ratios.
  if (total_observed > 0) out.Uptime = 1 - total_down / total_observed;
  return out;
}

}  // namespace vn::store
