// SLA figures: alert response times, hourly check figures, and the outage
// tally that turns check hours or component segments into a period's uptime.
#include "store/sla.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "store/store.h"
#include "store/uptime.h"

namespace vn::store {

std::int64_t RoundSeconds(double s) { return static_cast<std::int64_t>(std::llround(s)); }

// Sums field by field, so means taken after merging are weighted by count: 2 s plus 3 s over two
// acknowledged alerts gives 2.5, rounded to 3.
void ResponseTimes::Add(const ResponseTimes& o) {
  Alerts += o.Alerts;
  Acknowledged += o.Acknowledged;
  Resolved += o.Resolved;
  AckSeconds += o.AckSeconds;
  FixSeconds += o.FixSeconds;
}

// Divides by acknowledged alerts, not by Alerts, so unacknowledged ones neither add time nor lower
// the mean.
std::optional<std::int64_t> ResponseTimes::MTTA() const {
  if (Acknowledged == 0) return std::nullopt;
  return RoundSeconds(static_cast<double>(AckSeconds) / static_cast<double>(Acknowledged));
}

std::optional<std::int64_t> ResponseTimes::MTTR() const {
  if (Resolved == 0) return std::nullopt;
  return RoundSeconds(static_cast<double>(FixSeconds) / static_cast<double>(Resolved));
}

namespace {

// Outages as they accumulate: downtime contiguous with the outage in
// progress extends it, other downtime starts a new one.
class OutageTally {
 public:
  // A new outage begins unless one is open and this downtime touches it. close() first folds the
  // previous one into longest_. Example: 100 s then a touching 30 s is one outage of 130 s; with a
  // gap between them it is two, the longest 100.
  void down(double d, bool contiguous) {
    if (!(open_ && contiguous)) {
      close();
      open_ = true;
      ++outages_;
    }
    current_ += d;
    total_ += d;
  }
  void close() {
    if (open_) longest_ = std::max(longest_, current_);
    open_ = false;
    current_ = 0;
  }
  // Closes first so that an outage still open at the end of the input counts toward the longest;
  // the caller sets the percentage.
  PeriodUptime result() {
    close();
    return {std::nullopt, outages_, RoundSeconds(total_), RoundSeconds(longest_)};
  }

 private:
  double total_ = 0;
  double longest_ = 0;
  double current_ = 0;
  std::int64_t outages_ = 0;
  bool open_ = false;
};

}  // namespace

// Uptime is counted in runs (up plus degraded over judged runs), while downtime is counted in
// seconds; the second result is the judged run count.
std::pair<PeriodUptime, std::int64_t> CheckUptime(const std::vector<CheckHour>& hours, std::int64_t created_at,
                                                  std::int64_t to) {
  OutageTally tally;
  std::int64_t judged = 0;
  std::int64_t passed = 0;
  std::optional<std::int64_t> previous;
  for (const CheckHour& h : hours) {
    // Errored and maintenance runs are not judged. An hour with none judged closes any outage, so
    // down hours on either side of an all-error hour make two outages.
    const std::int64_t n = h.Runs - h.Errors - h.Maintenance;
    if (n <= 0) {
      tally.close();
      continue;
    }
    judged += n;
    passed += h.Up + h.Degraded;
    if (h.Down <= 0) {
      tally.close();
    } else {
      // A down run stands for its share of the hour, but a check created
      // late in the hour, or an hour the period ends inside, was only
      // watched for part of it.
      const std::int64_t watched = std::min(h.Start + 3600, to) - std::max(h.Start, created_at);
      // Example: 1 of 4 runs down is 900 s; 2 of 2 down, in the hour a check was created 43
      // minutes into, is capped at the 1020 s watched.
      const double d = std::min(static_cast<double>(h.Down) * 3600.0 / static_cast<double>(n),
                                static_cast<double>(std::max<std::int64_t>(watched, 0)));
      // Zero when the hour ended before created_at: watched is negative, clamped to 0, and the
      // hour closes the tally.
      if (d > 0) {
        // Touching only when this hour starts one hour after the previous judged one.
        tally.down(d, previous && h.Start == *previous + 3600);
      } else {
        tally.close();
      }
    }
    previous = h.Start;
  }
  PeriodUptime out = tally.result();
  if (judged > 0) out.UptimePercent = 100.0 * static_cast<double>(passed) / static_cast<double>(judged);
  return {out, judged};
}

std::pair<PeriodUptime, std::int64_t> ComponentUptime(const std::vector<StatusPhase>& all_phases,
                                                      std::int64_t created_at, std::int64_t from, std::int64_t to,
                                                      const std::vector<Span>& maintenance) {
  std::vector<StatusPhase> phases;
  for (const StatusPhase& p : all_phases) {
    if (!p.Hidden) phases.push_back(p);
  }
  OutageTally tally;
  const std::int64_t start = std::max(from, created_at);
  if (start >= to) return {tally.result(), 0};
  double observed = 0;
  double downtime = 0;
  // Carried across spans: downtime extends an outage only when it starts exactly where the last
  // segment ended, so a maintenance gap splits one.
  std::int64_t previous_end = -1;
  for (const Span& w : serviceSpans(start, to, maintenance)) {
    observed += static_cast<double>(w.End - w.Start);
    for (const StateSegment& s : worstSegments(phases, w.Start, w.End)) {
      const double len = static_cast<double>(s.End - s.Start);
      if (s.State == "maintenance") observed -= len;
      const double d = len * DowntimeWeight(s.State);
      if (d != 0) {
        tally.down(d, s.Start == previous_end);
        downtime += d;
      } else {
        tally.close();
      }
      previous_end = s.End;
    }
  }
  PeriodUptime out = tally.result();
  // Under one observed second, the percentage is left absent. Example: a 1000 s period with 500 s
  // observed and 100 s of major downtime gives 80%.
  if (observed >= 1) out.UptimePercent = (1 - downtime / observed) * 100;
  return {out, (to - start) - static_cast<std::int64_t>(observed)};
}

std::map<std::string, ResponseTimes> Store::AlertResponseTimes(const std::vector<std::string>& projects,
                                                               std::int64_t from, std::int64_t to) {
  std::map<std::string, ResponseTimes> out;
  if (projects.empty()) return out;
  const std::string in = "(" + dialect::Placeholders(projects.size()) + ")";
  std::vector<dialect::Value> args;
  // The IN list and the range appear once in each half of the UNION, so the bindings go projects,
  // from, to, twice, matching the placeholder order.
  for (int side = 0; side < 2; ++side) {
    for (const std::string& p : projects) args.emplace_back(p);
    args.emplace_back(from);
    args.emplace_back(to);
  }
  // Every requested project gets an entry, zeroed when it has no alerts.
  for (const std::string& p : projects) out[p] = {};
  // A long read over both tables: on a reader, beside ingest and acks.
  dialect::ReadTx read = db_->BeginRead();
  // An alert in both tables (archived, not yet pruned) counts once.
  for (const dialect::Row& r : read.Query(
           "SELECT project, COUNT(*), COUNT(acked_at), COALESCE(SUM(acked_at - first_seen), 0), COUNT(resolved_at), "
           "COALESCE(SUM(resolved_at - first_seen), 0) FROM ("
           "SELECT project, first_seen, acked_at, resolved_at FROM alerts WHERE project IN " + in +
               " AND first_seen >= ? AND first_seen < ? UNION ALL "
               "SELECT h.project, h.first_seen, h.acked_at, h.resolved_at FROM alert_history h WHERE h.project IN " +
               in +
               " AND h.first_seen >= ? AND h.first_seen < ? AND NOT EXISTS (SELECT 1 FROM alerts a WHERE a.id = h.id)"
               ") x GROUP BY project",
           std::span<const dialect::Value>(args))) {
    // Alerts are picked by first_seen in [from, to) alone, so one resolved after to still adds its
    // time. The struct puts the resolved count before ack seconds, hence columns 1, 2, 4, 3, 5.
    out[r.Text(0)] = {r.Int(1), r.Int(2), r.Int(4), r.Int(3), r.Int(5)};
  }
  return out;
}

// Only hourly rows are read, summed across sources and ordered by check then hour, so each check's
// hours come together, oldest first.
std::vector<CheckHour> Store::CheckHours(std::string_view project, std::int64_t from, std::int64_t to) {
  std::vector<CheckHour> out;
  dialect::ReadTx read = db_->BeginRead();
  for (const dialect::Row& r : read.Query(
           "SELECT check_name, bucket_start, SUM(runs), SUM(up), SUM(degraded), SUM(down), SUM(errors), "
           "SUM(maintenance) FROM check_buckets WHERE project = ? AND grain = 3600 AND bucket_start >= ? "
           "AND bucket_start < ? GROUP BY check_name, bucket_start ORDER BY check_name, bucket_start",
           {project, from, to})) {
    out.push_back({r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6), r.Int(7)});
  }
  return out;
}

}  // namespace vn::store
