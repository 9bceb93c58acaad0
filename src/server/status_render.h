// The HTML of public status pages: the current-status page, the 90-day
// history and one published incident, built from a view of the page, its
// components' daily uptime, incidents and maintenance, plus the label and
// time-form helpers the views and badges share.
//
//   std::string html = internal::renderStatusPage(sr, /*history=*/false, now);
//   std::optional<std::string> one = internal::renderStatusIncident(sr, uuid, now);
//
// Every text from a page's owner is HTML-escaped; the HTML of incident
// updates is trusted (it was sanitised when written) and goes in as it is;
// URLs in attributes are admitted only as http, https, mailto or relative.
// The pages run no script.
//
// Thread-safety: pure functions over one request's data; the tables are
// constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/page_incidents.h"
#include "store/uptime.h"

namespace vn::config {
class Zone;
}  // namespace vn::config

namespace vn::server {
struct StatusRequest;
}  // namespace vn::server

namespace vn::server::internal {

// Time forms in a zone: "Mar 5, 09:07 CET", "Mar 5, 09:07", "09:07 CET",
// "09:07", "Mar 5", "Tuesday", "Mar", "5".
std::string fullForm(std::int64_t t, const config::Zone& z);
std::string dateClockForm(std::int64_t t, const config::Zone& z);
std::string clockZoneForm(std::int64_t t, const config::Zone& z);
std::string clockForm(std::int64_t t, const config::Zone& z);
std::string dayForm(std::int64_t t, const config::Zone& z);
std::string weekdayForm(std::int64_t t, const config::Zone& z);
std::string monthForm(std::int64_t t, const config::Zone& z);
std::string dayNumberForm(std::int64_t t, const config::Zone& z);
// Same calendar day in the zone.
bool sameDay(std::int64_t a, std::int64_t b, const config::Zone& z);
// `now` moved back `days` calendar days in the zone (the same wall clock).
std::int64_t calendarDaysBefore(std::int64_t now, int days, const config::Zone& z);

// Labels of states, overall states and stages; empty for an unknown key.
std::string_view stateLabel(std::string_view state);
std::string_view overallLabel(std::string_view state);
std::string_view stageLabel(std::string_view stage);
// Rank of a status level (operational 0 .. major 4; unknown 0).
int stateRank(std::string_view state);

std::string spanLabel(std::int64_t seconds);
std::string formatUptime(double ratio);  // "99.95%"
std::string barClass(const store::DayUptime& d);
std::string barLabel(const store::DayUptime& d);
std::string onAccent(std::string_view accent);
std::string initialOf(std::string_view title);
std::string countLabel(std::size_t n, std::string_view noun);
std::string sinceLabel(std::int64_t at, std::int64_t now, const config::Zone& z);
std::string maintenanceWhen(std::int64_t start, std::int64_t end, const config::Zone& z);

struct StatusBar {
  int x = 0;
  std::string cls;
  std::string label;
};
struct GroupMember {
  std::string name;
  std::vector<store::DayUptime> days;
};
std::vector<StatusBar> groupBars(const std::vector<GroupMember>& members);

struct StatusStep {
  std::string label;
  std::string at;
  std::string status;  // "done", "cur" or "todo"
};
std::vector<StatusStep> incidentSteps(const store::PageIncident& inc, std::string_view stage, const config::Zone& z);

// The mean uptime over the last `days` entries of each summary; nullopt
// when no day in them has a ratio.
std::optional<double> meanUptime(const std::vector<store::UptimeSummary>& sums, std::size_t days);

// Per component in page order, its 90-day summary. Throws the store's error.
std::vector<store::UptimeSummary> componentUptimes(StatusRequest& sr, std::int64_t now);

// The current-status page, or with `history` the 90-day history. Throws the
// store's error.
std::string renderStatusPage(StatusRequest& sr, bool history, std::int64_t now);
// The page of one incident published on the page; nullopt when there is
// none under `uuid`. Throws the store's error.
std::optional<std::string> renderStatusIncident(StatusRequest& sr, std::string_view uuid, std::int64_t now);

}  // namespace vn::server::internal
