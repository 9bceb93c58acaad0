// The check panels of a public status page: per region how the page's
// bound checks pass now and over the last two hours, and per component with
// show_latency a 24-hour response-time box.
//
//   std::optional<StatusChecks> c = internal::statusChecks(st, page);   // nullopt past 50 checks
//   std::optional<StatusRegionsView> r = internal::pageRegions(st, c->all, now, zone);
//
// Thread-safety: functions over one request's store; nothing shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/status_render.h"
#include "store/check_history.h"
#include "store/checks.h"

namespace vn::store {
class Store;
struct StatusPage;
}  // namespace vn::store

namespace vn::server::internal {

struct StatusCheck {
  std::string project;
  store::CheckInfo info;
};

struct StatusChecks {
  std::map<std::string, std::vector<StatusCheck>> by_component;  // component ID -> its found checks
  std::vector<StatusCheck> all;  // distinct, in order of first binding
};

struct StatusRegionView {
  std::string name, code, status, state;
  std::vector<StatusBar> cells;
};
struct StatusRegionsView {
  std::string last_run, from, to;
  std::vector<StatusRegionView> regions;
};
struct StatusLatencyBar {
  int x = 0, y = 0, h = 0;
  std::string cls, label;
};
struct StatusRegionValue {
  std::string name, value, state;
};
struct StatusLatencyView {
  std::string now, average, from, to;
  std::vector<StatusLatencyBar> bars;
  std::vector<StatusRegionValue> regions;
};

// The page's bound checks; nullopt when more than 50 distinct ones are
// bound (the panels are then left out). Throws the store's error.
std::optional<StatusChecks> statusChecks(store::Store& st, const store::StatusPage& page);
// nullopt when no region counted. Throws the store's error.
std::optional<StatusRegionsView> pageRegions(store::Store& st, const std::vector<StatusCheck>& checks,
                                             std::int64_t now, const config::Zone& z);
// nullopt when no latency sample was recorded. Throws the store's error.
std::optional<StatusLatencyView> componentLatency(store::Store& st, const std::vector<StatusCheck>& checks,
                                                  std::int64_t now, const config::Zone& z);

std::string formatLatency(double ms);
std::string runClass(const store::CheckBucket& b);
std::string runLabel(std::int64_t start, const store::CheckBucket& b, const config::Zone& z);
std::string regionName(std::string_view code);
struct RegionTally {
  std::int64_t checks = 0, down = 0, degraded = 0;
  std::map<std::int64_t, store::CheckBucket> buckets;
};
// (label, state)
std::pair<std::string, std::string> regionStatus(const RegionTally& t);

}  // namespace vn::server::internal
