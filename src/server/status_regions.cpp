/*
 * Builds the check panels of a status page from stored check results. statusChecks gathers the
 * distinct checks bound to the page's components and feeds two builders. pageRegions tallies each
 * region's current states and merges its five-minute buckets into a two-hour strip.
 * componentLatency folds 24 hours of buckets into 48 half-hour latency bars, plus a reading of the
 * last few grains. Both snap now down to a 300-second grain so cells line up with bucket starts,
 * and the small formatters turn tallies and buckets into the labels and CSS classes the page
 * writer prints.
 */
#include "server/status_regions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "config/check.h"
#include "config/zones.h"
#include "store/status_pages.h"
#include "store/store.h"

namespace vn::server::internal {
namespace {

// statusChecks compares against this before any store lookup.
constexpr std::size_t kMaxPageChecks = 50;
// Bucket width in seconds; the literal 300s in pageRegions and componentLatency are the same
// width.
constexpr std::int64_t kGrain = 300;

// Linear membership test, used to keep only the regions a check lists among its sources.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// An unknown code is returned unchanged, so "sa-bog" stays "sa-bog"; pageRegions relies on this
// and shows a separate code only when the name differs from it.
std::string regionName(std::string_view code) {
  static const std::map<std::string_view, std::string_view> kCities = {
      {"eu-fra", "Frankfurt"}, {"us-nyc", "New York"}, {"us-iad", "Washington DC"}, {"ap-sin", "Singapore"}};
  auto it = kCities.find(code);
  return std::string(it == kCities.end() ? code : it->second);
}

// Down outranks degraded, which outranks passing, and a region with a single check gets a bare
// word instead of a count. Example: checks 3 and down 2 give "2 of 3 failing" with state major,
// whatever degraded is.
std::pair<std::string, std::string> regionStatus(const RegionTally& t) {
  if (t.down > 0 && t.checks == 1) return {"Failing", "major"};
  if (t.down > 0) return {fmt::format("{} of {} failing", t.down, t.checks), "major"};
  if (t.degraded > 0 && t.checks == 1) return {"Degraded", "degraded"};
  if (t.degraded > 0) return {fmt::format("{} of {} degraded", t.degraded, t.checks), "degraded"};
  if (t.checks == 1) return {"Passing", "operational"};
  return {fmt::format("All {} passing", t.checks), "operational"};
}

// Any down run makes the whole cell major even if others passed; maintenance shows only when
// nothing was judged up, degraded or down.
std::string runClass(const store::CheckBucket& b) {
  if (b.Down >= 1) return "major";
  if (b.Degraded >= 1) return "degraded";
  if (b.Up >= 1) return "ok";
  if (b.Maintenance >= 1) return "maintenance";
  return "nodata";
}

// Maintenance runs are left out of the count. Example: Up 5 and Down 1 at start 300 in UTC give
// "00:05: 6 checks, 1 failed".
std::string runLabel(std::int64_t start, const store::CheckBucket& b, const config::Zone& z) {
  std::string out = clockForm(start, z) + ": ";
  const std::int64_t judged = b.Up + b.Degraded + b.Down;
  if (judged == 0) return out + (b.Maintenance > 0 ? "under maintenance" : "no checks ran");
  out += judged == 1 ? "1 check" : fmt::format("{} checks", judged);
  if (b.Down > 0) out += fmt::format(", {} failed", b.Down);
  if (b.Degraded > 0) out += fmt::format(", {} degraded", b.Degraded);
  return out;
}

std::string formatLatency(double ms) {
  // The cut sits at 999.5 because rounding 999.5 ms would print "1000 ms"; from there on the value
  // is printed in seconds, so 1234 gives "1.2 s".
  if (ms >= 999.5) return fmt::format("{:.1f} s", ms / 1000);
  return fmt::format("{} ms", static_cast<std::int64_t>(std::round(ms)));
}

// Works in two passes. The first collects distinct (project, name) pairs in order of first binding
// and looks each one up once. The second walks the bindings again to give every component copies
// of its found checks. Bindings of any kind other than "check" are ignored in both passes.
std::optional<StatusChecks> statusChecks(store::Store& st, const store::StatusPage& page) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const store::StatusComponent& c : page.Components) {
    for (const store::StatusBinding& b : c.Bindings) {
      if (b.Kind != "check") continue;
      std::pair<std::string, std::string> p{b.Project, b.Target};
      if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(std::move(p));
    }
  }
  // This check comes before any lookup, so an oversized page returns nullopt without querying the
  // store.
  if (pairs.size() > kMaxPageChecks) return std::nullopt;
  StatusChecks out;
  std::map<std::pair<std::string, std::string>, std::size_t> found;
  for (const auto& [project, name] : pairs) {
    std::optional<store::CheckInfo> info = st.GetCheck(project, name);
    // A binding whose check is not found is dropped here and, having no entry in found, in the
    // second pass too.
    if (!info) continue;
    // The index is taken before the push, so the second pass can copy the entry out of all.
    found[{project, name}] = out.all.size();
    out.all.push_back(StatusCheck{.project = project, .info = std::move(*info)});
  }
  for (const store::StatusComponent& c : page.Components) {
    for (const store::StatusBinding& b : c.Bindings) {
      if (b.Kind != "check") continue;
      auto it = found.find({b.Project, b.Target});
      if (it != found.end()) out.by_component[c.ID].push_back(out.all[it->second]);
    }
  }
  return out;
}

// Example: now 7450 gives to 7200 and from 300, so the cells start at 300, 600, … 7200, and the
// last one is the grain still in progress.
std::optional<StatusRegionsView> pageRegions(store::Store& st, const std::vector<StatusCheck>& checks,
                                             std::int64_t now, const config::Zone& z) {
  const std::int64_t to = now - now % kGrain;
  // 6900 is 23 grains, so from through to spans exactly the 24 cells drawn below.
  const std::int64_t from = to - 6900;
  std::map<std::string, RegionTally> tallies;
  std::int64_t last_run = 0;
  for (const StatusCheck& c : checks) {
    for (const store::CheckSourceState& s : st.CheckStates(c.project, c.info.name)) {
      if (s.Status != "up" && s.Status != "degraded" && s.Status != "down") continue;
      // A state older than three intervals of its check counts as stale: with a 60 s interval, a
      // last run before now - 180 is skipped.
      if (s.LastRun < now - 3 * c.info.interval_seconds) continue;
      // The region must be reserved and also listed among the check's sources.
      if (!config::IsReservedRegion(s.Source) || !contains(c.info.sources, s.Source)) continue;
      // Each (check, source) state adds one to its region's check count.
      RegionTally& t = tallies[s.Source];
      ++t.checks;
      if (s.Status == "down") ++t.down;
      if (s.Status == "degraded") ++t.degraded;
      // The end is to + 300 so that the grain starting at to, the last cell, is included. Buckets
      // of different checks with the same start are summed into one cell.
      for (const store::CheckBucket& b : st.CheckBuckets(c.project, c.info.name, {s.Source}, kGrain, from, to + 300)) {
        store::AddCheckBucket(t.buckets[b.Start], b);
      }
      last_run = std::max(last_run, s.LastRun);
    }
  }
  if (tallies.empty()) return std::nullopt;
  // The pointers stay valid because std::map nodes never move.
  std::vector<std::pair<std::string, const RegionTally*>> order;
  for (const auto& [code, t] : tallies) order.emplace_back(code, &t);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return regionName(a.first) < regionName(b.first); });
  StatusRegionsView v{.last_run = clockZoneForm(last_run, z), .from = clockForm(from, z), .to = clockForm(to, z),
                      .regions = {}};
  for (const auto& [code, t] : order) {
    StatusRegionView r;
    r.name = regionName(code);
    if (r.name != code) r.code = code;
    std::tie(r.status, r.state) = regionStatus(*t);
    // Cells sit 10 units apart to match the 240-wide strip writeRegions draws; a grain with no
    // bucket is drawn as nodata.
    for (int i = 0; i < 24; ++i) {
      const std::int64_t start = from + 300 * i;
      auto it = t->buckets.find(start);
      const store::CheckBucket b = it == t->buckets.end() ? store::CheckBucket{} : it->second;
      r.cells.push_back({.x = 10 * i, .cls = runClass(b), .label = runLabel(start, b, z)});
    }
    v.regions.push_back(std::move(r));
  }
  return v;
}

std::optional<StatusLatencyView> componentLatency(store::Store& st, const std::vector<StatusCheck>& checks,
                                                  std::int64_t now, const config::Zone& z) {
  const std::int64_t m = now - now % kGrain;
  // 86100 is 287 grains, so start through m covers 288 grains, six per half-hour bar. Example: a
  // bucket starting at start + 2100 falls in bar 2100 / 1800 = 1.
  const std::int64_t start = m - 86100;
  std::vector<store::CheckBucket> spans(48);
  store::CheckBucket total, recent;
  std::map<std::string, store::CheckBucket> regions;
  for (const StatusCheck& c : checks) {
    for (const store::CheckBucket& b : st.CheckBuckets(c.project, c.info.name, {}, kGrain, start, m + 300)) {
      const std::int64_t i = (b.Start - start) / 1800;
      // A bucket outside the 48 spans still counts toward total and the average, but it draws no
      // bar.
      if (i >= 0 && i < 48) store::AddCheckBucket(spans[static_cast<std::size_t>(i)], b);
      store::AddCheckBucket(total, b);
    }
    // The window runs from two grains before m to the end of the grain in progress, which the page
    // calls the last 15 minutes. Every source feeds the overall now figure, but only listed
    // reserved regions get their own entry.
    for (const auto& [source, b] : st.CheckSourceTotals(c.project, c.info.name, {}, kGrain, m - 600, m + 300)) {
      store::AddCheckBucket(recent, b);
      if (config::IsReservedRegion(source) && contains(c.info.sources, source)) store::AddCheckBucket(regions[source], b);
    }
  }
  if (total.LatencyCount == 0) return std::nullopt;
  const double average = total.LatencySum / static_cast<double>(total.LatencyCount);
  // Bars are scaled against the highest half-hour mean, not against the overall average.
  double peak = 0;
  for (const store::CheckBucket& s : spans) {
    if (s.LatencyCount > 0) peak = std::max(peak, s.LatencySum / static_cast<double>(s.LatencyCount));
  }
  StatusLatencyView v{.now = {}, .average = formatLatency(average), .from = dateClockForm(start, z),
                      .to = clockForm(m, z), .bars = {}, .regions = {}};
  if (recent.LatencyCount > 0) v.now = formatLatency(recent.LatencySum / static_cast<double>(recent.LatencyCount));
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const store::CheckBucket& s = spans[i];
    if (s.LatencyCount == 0) continue;
    const double mean = s.LatencySum / static_cast<double>(s.LatencyCount);
    // The share of peak is mapped onto 44 of the 48 units and never drops below 1. Example: a mean
    // of 50 against a peak of 200 gives h 11 and y 37.
    const int h = std::max(1, static_cast<int>(std::round(peak > 0 ? mean / peak * 44 : 0)));
    v.bars.push_back({.x = static_cast<int>(10 * i), .y = 48 - h, .h = h, .cls = mean > 1.5 * average ? "hi" : "",
                      .label = clockForm(start + 1800 * static_cast<std::int64_t>(i), z) + ": " +
                               formatLatency(mean) + " average"});
  }
  for (const auto& [code, b] : regions) {
    // A region with only maintenance runs gets no entry.
    const std::int64_t judged = b.Up + b.Degraded + b.Down;
    if (judged == 0) continue;
    StatusRegionValue rv{.name = regionName(code), .value = {}, .state = {}};
    if (b.Down > 0) {
      // The percentage is rounded down but never below 1, so 1 failure in 300 runs shows "1%
      // failed".
      rv.value = fmt::format("{}% failed", std::max<std::int64_t>(1, b.Down * 100 / judged));
      rv.state = "major";
    } else if (b.LatencyCount > 0) {
      rv.value = formatLatency(b.LatencySum / static_cast<double>(b.LatencyCount));
    } else {
      rv.value = "passing";
    }
    v.regions.push_back(std::move(rv));
  }
  // The map gave code order; sorting by display name matches the region panel.
  std::stable_sort(v.regions.begin(), v.regions.end(),
                   [](const StatusRegionValue& a, const StatusRegionValue& b) { return a.name < b.name; });
  return v;
}

}  // namespace vn::server::internal
