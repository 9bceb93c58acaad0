// The SLA read-outs of a tenant over a period: uptime and outages of every
// check and of every status-page component, and alert response times per
// project and for the tenant, as JSON or as a CSV attachment. Figures are
// computed on each request; nothing is cached.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "dialect/read_scope.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/log_handlers_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/status_view.h"
#include "store/checks.h"
#include "store/sla.h"
#include "store/status_pages.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The widest span allowed between from and to, in seconds: 366 × 86400 = 31622400, so a leap year
// fits.
constexpr std::int64_t kMaxSLARange = 31622400;  // 366 days
// Bytes of CSV gathered in memory before each write to the response.
constexpr std::size_t kCSVBuffer = 4096;

// The period in Unix seconds and whether CSV was asked for. slaQuery returns it only when every
// check has passed.
struct SLAQuery {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool csv = false;
};

// The period and format; nullopt after answering 400 (every field error at
// once) or 422 for a range over 366 days.
std::optional<SLAQuery> slaQuery(http::ResponseWriter& w, const http::Request& r, std::int64_t now) {
  // Errors are collected rather than returned at the first one, so a single 400 lists every bad
  // field.
  std::vector<valid::FieldError> errs;
  SLAQuery q;
  // A format that is absent or "json" gives JSON. Any value other than those and "csv" is a field
  // error.
  const std::string format = r.Query("format").value_or("");
  if (format == "csv") {
    q.csv = true;
  } else if (!format.empty() && format != "json") {
    errs.push_back({"format", "oneof", "format is json or csv"});
  }
  // custom records whether from or to was given at all, so a period given together with either one
  // is refused.
  const bool custom = r.Query("from").has_value() || r.Query("to").has_value();
  const std::string period = r.Query("period").value_or("");
  const std::string from_text = r.Query("from").value_or("");
  if (!period.empty()) {
    if (custom) {
      errs.push_back({"period", "excluded_with", "give period or from/to, not both"});
    } else {
      const std::map<std::string, std::int64_t, std::less<>> table = {{"7d", 7}, {"30d", 30}, {"90d", 90}};
      auto it = table.find(period);
      if (it == table.end()) {
        errs.push_back({"period", "oneof", "period is 7d, 30d or 90d"});
      } else {
        // A preset period ends at now. For example, period=7d at now=1000000 gives from = 1000000
        // − 7×86400 = 395200.
        q.from = now - it->second * 86400;
        q.to = now;
      }
    }
  } else if (!from_text.empty()) {
    auto [from, from_err] = httpx::QueryInt64(r, "from", 0, 0);
    auto [to, to_err] = httpx::QueryInt64(r, "to", now, 0);
    if (from_err) errs.push_back(*from_err);
    if (to_err) errs.push_back(*to_err);
    // to is clamped to now, so a future to shortens the period. from must then come before the
    // clamped to: from=now+10 with to=now+20 fails with the gtfield error.
    to = std::min(to, now);
    if (!from_err && !to_err && from >= to) {
      errs.push_back({"to", "gtfield", "to must be after from, and from before now"});
    }
    q.from = from;
    q.to = to;
  } else {
    errs.push_back({"from", "required", "give period (7d, 30d or 90d) or from (unix seconds)"});
  }
  if (!errs.empty()) {
    httpx::WriteInvalidStatus(w, 400, errs);
    return std::nullopt;
  }
  // Checked only after every field is valid, so a range that is too wide answers 422 rather than
  // 400. Presets reach at most 90 days and never trip it.
  if (q.to - q.from > kMaxSLARange) {
    httpx::WriteError(w, 422, "the time range is wider than 366 days; narrow it");
    return std::nullopt;
  }
  return q;
}

// A text cell that a spreadsheet would take for a formula gets an
// apostrophe in front.
std::string csvText(std::string_view s) {
  // A leading =, +, -, @, tab or carriage return would make a spreadsheet read the cell as a
  // formula, so "=SUM(A1)" is written as "'=SUM(A1)". Only names and IDs pass through here.
  // Numeric cells do not, so a negative number keeps its sign.
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

std::string csvInt(std::int64_t v) { return std::to_string(v); }

// The shortest decimal that reads back to the same double, never with an
// exponent ("100", "99.5").
std::string csvPercent(const std::optional<double>& v) {
  // An absent percentage becomes an empty cell, just as it becomes null in the JSON reply.
  if (!v) return "";
  char buf[400];
  // Fixed notation never uses an exponent. The 400-byte buffer holds any double in that form,
  // since the largest has 309 integer digits. If conversion fails, the cell is left empty.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), *v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

std::string csvOptInt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : ""; }

// One field as RFC 4180 writers quote it.
std::string csvField(const std::string& s) {
  // A field is quoted when it holds a comma, quote, CR or LF, or when it begins with a space or
  // tab. Inner quotes are doubled, so a"b becomes "a""b".
  const bool quote = s.find_first_of(",\"\r\n") != std::string::npos || (!s.empty() && (s[0] == ' ' || s[0] == '\t'));
  if (!quote) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void writeSLACSV(http::ResponseWriter& w, std::string_view kind, const SLAQuery& q, std::string_view header,
                 const std::vector<std::vector<std::string>>& rows) {
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  // The file name carries the kind and the period, for example sla-checks-395200-1000000.csv.
  w.Header().Set("Content-Disposition", "attachment; filename=\"sla-" + std::string(kind) + "-" +
                                            std::to_string(q.from) + "-" + std::to_string(q.to) + ".csv\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  // The status and headers go before any body, so nothing written later can change them.
  w.WriteHeader(200);
  std::string buf;
  buf.reserve(kCSVBuffer);
  // put flushes the buffer before an append that would pass kCSVBuffer. A single piece larger than
  // the buffer is still appended whole after the flush.
  auto put = [&](std::string_view s) {
    if (buf.size() + s.size() > kCSVBuffer) {
      w.Write(buf);
      buf.clear();
    }
    buf.append(s);
  };
  put(header);
  put("\n");
  for (const std::vector<std::string>& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Cells are joined in the order given, so callers must build each row in the header's column
      // order.
      if (i > 0) line += ',';
      line += csvField(row[i]);
    }
    line += '\n';
    put(line);
  }
  // The reply goes whole when the handler returns, with its length: the
  // rows are bounded by the projects and checks of one tenant.
  if (!buf.empty()) w.Write(buf);
}

// An absent figure becomes JSON null rather than 0, so "no data" and "zero" stay apart.
base::JsonValue percentJSON(const std::optional<double>& v) {
  return v ? base::JsonValue::Float(*v) : base::JsonValue();
}

base::JsonValue optIntJSON(const std::optional<std::int64_t>& v) {
  return v ? base::JsonValue::Int(*v) : base::JsonValue();
}

// The five keys of a response-times record, added to `o`.
void addResponseTimes(base::JsonValue& o, const store::ResponseTimes& t) {
  o.Add("alerts", base::JsonValue::Int(t.Alerts));
  o.Add("acknowledged", base::JsonValue::Int(t.Acknowledged));
  o.Add("resolved", base::JsonValue::Int(t.Resolved));
  o.Add("mtta_seconds", optIntJSON(t.MTTA()));
  o.Add("mttr_seconds", optIntJSON(t.MTTR()));
}

// One CSV row of response times, in the header's column order. The MTTA and MTTR cells are empty
// when absent.
std::vector<std::string> responseTimesCells(std::string scope, std::string project, const store::ResponseTimes& t) {
  return {std::move(scope), std::move(project), csvInt(t.Alerts), csvInt(t.Acknowledged), csvInt(t.Resolved),
          csvOptInt(t.MTTA()), csvOptInt(t.MTTR())};
}

// Every reply starts with the period actually used, so a client sees the clamped to.
base::JsonValue periodObject(const SLAQuery& q) {
  return base::JsonValue::Object({{"from", base::JsonValue::Int(q.from)}, {"to", base::JsonValue::Int(q.to)}});
}

}  // namespace

void ServerInternal::handleSLAChecks(http::ResponseWriter& w, http::Request& r) {
  // The query is validated before anything is read, so a bad query never touches storage.
  std::optional<SLAQuery> q = slaQuery(w, r, base::UnixSeconds(now_()));
  if (!q) return;
  // tenantProjects has already answered when it returns nullopt, so the handler only returns.
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r);
  if (!projects) return;
  store::Store& st = *httpx::StoreFromContext(r);
  struct Row {
    std::string project;
    std::string check;
    store::PeriodUptime uptime;
    std::int64_t judged = 0;
  };
  std::vector<Row> rows;
  try {
    for (const std::string& project : *projects) {
      std::vector<store::CheckInfo> checks = st.ListChecks(project);
      // Hours are read from the start of the hour that holds from, so the bucket straddling from
      // is included. For example, from=395200 reads from 392400, since 395200 mod 3600 = 2800.
      std::vector<store::CheckHour> hours = st.CheckHours(project, q->from - q->from % 3600, q->to);
      std::map<std::string, std::vector<store::CheckHour>> by_check;
      // Hours are grouped by check name. A check with no hours gets an empty vector from
      // operator[], and CheckUptime still gets its creation time.
      for (store::CheckHour& h : hours) by_check[h.Check].push_back(std::move(h));
      for (const store::CheckInfo& c : checks) {
        auto [uptime, judged] = store::CheckUptime(by_check[c.name], c.CreatedAt, q->to);
        rows.push_back({project, c.name, uptime, judged});
      }
    }
  } catch (const base::Error& e) {
    // A storage failure discards any rows already gathered and answers through
    // refuseStorageFailure.
    return internal::refuseStorageFailure(w, "read check figures", e);
  }
  // Rows are sorted by project and then by check name, so the output order does not depend on the
  // store's order.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.project, a.check) < std::tie(b.project, b.check); });
  if (q->csv) {
    std::vector<std::vector<std::string>> cells;
    for (const Row& row : rows) {
      cells.push_back({csvText(row.project), csvText(row.check), csvPercent(row.uptime.UptimePercent),
                       csvInt(row.uptime.Outages), csvInt(row.uptime.DowntimeSeconds),
                       csvInt(row.uptime.LongestDowntimeSeconds), csvInt(row.judged)});
    }
    return writeSLACSV(w, "checks", *q,
                       "project,check,uptime_percent,outages,downtime_seconds,longest_downtime_seconds,judged_runs",
                       cells);
  }
  base::JsonValue list = base::JsonValue::Array();
  for (const Row& row : rows) {
    list.Push(base::JsonValue::Object({{"project", base::JsonValue::String(row.project)},
                                       {"check", base::JsonValue::String(row.check)},
                                       {"uptime_percent", percentJSON(row.uptime.UptimePercent)},
                                       {"outages", base::JsonValue::Int(row.uptime.Outages)},
                                       {"downtime_seconds", base::JsonValue::Int(row.uptime.DowntimeSeconds)},
                                       {"longest_downtime_seconds",
                                        base::JsonValue::Int(row.uptime.LongestDowntimeSeconds)},
                                       {"judged_runs", base::JsonValue::Int(row.judged)}}));
  }
  base::JsonValue out = periodObject(*q);
  out.Add("checks", std::move(list));
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleSLAComponents(http::ResponseWriter& w, http::Request& r) {
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<SLAQuery> q = slaQuery(w, r, now);
  if (!q) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::vector<store::StatusPage> pages;
  const std::string page_id = r.Query("page").value_or("");
  if (!page_id.empty()) {
    evaluateStatusPage(st, page_id);
    try {
      pages.push_back(st.GetStatusPage(page_id));
    } catch (const base::Error& e) {
      // A failure reading the page is handed to statusPageFound, which writes the reply, and the
      // handler stops.
      internal::statusPageFound(w, &e);
      return;
    }
  } else {
    try {
      // Pages are listed twice: once to evaluate each page, and again so the list read reflects
      // state after those evaluations.
      for (const store::StatusPage& p : st.ListStatusPages()) evaluateStatusPage(st, p.ID);
      pages = st.ListStatusPages();
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "list status pages", e);
    }
  }
  // Sorted by title, with the ID breaking ties between pages that share a title.
  std::sort(pages.begin(), pages.end(), [](const store::StatusPage& a, const store::StatusPage& b) {
    return std::tie(a.Title, a.ID) < std::tie(b.Title, b.ID);
  });
  struct Row {
    // These point into pages and its components, which are not changed after this point, so they
    // stay valid while rows is in use.
    const store::StatusPage* page;
    const store::StatusComponent* component;
    store::PeriodUptime uptime;
    std::int64_t maintenance = 0;
  };
  std::vector<Row> rows;
  try {
    // Every component's history from one snapshot, on a reader beside the
    // store's writes (the evaluations above have committed).
    dialect::ReadScope snapshot(st.DB());
    for (const store::StatusPage& p : pages) {
      for (const store::StatusComponent& c : p.Components) {
        std::vector<store::StatusPhase> phases =
            internal::phasesForCaller(r, st, st.StatusPhases(c.ID, q->from, q->to), c);
        std::vector<store::Span> spans = st.ComponentMaintenance(q->from, q->to, c);
        // ComponentUptime takes the phases, the component's creation time, the period and the
        // maintenance spans. It returns the uptime and the seconds spent in maintenance.
        auto [uptime, maintenance] = store::ComponentUptime(phases, c.CreatedAt, q->from, q->to, spans);
        rows.push_back({&p, &c, uptime, maintenance});
      }
    }
  } catch (const base::Error& e) {
    // Any failure inside the snapshot scope discards every row, so a partial list is never sent.
    return internal::refuseStorageFailure(w, "read component figures", e);
  }
  if (q->csv) {
    std::vector<std::vector<std::string>> cells;
    for (const Row& row : rows) {
      cells.push_back({csvText(row.page->ID), csvText(row.page->Title), csvText(row.component->ID),
                       csvText(row.component->Name), csvPercent(row.uptime.UptimePercent), csvInt(row.uptime.Outages),
                       csvInt(row.uptime.DowntimeSeconds), csvInt(row.uptime.LongestDowntimeSeconds),
                       csvInt(row.maintenance)});
    }
    return writeSLACSV(w, "components", *q,
                       "page_id,page,component_id,component,uptime_percent,outages,downtime_seconds,"
                       "longest_downtime_seconds,maintenance_seconds",
                       cells);
  }
  base::JsonValue list = base::JsonValue::Array();
  for (const Row& row : rows) {
    list.Push(base::JsonValue::Object(
        {{"page_id", base::JsonValue::String(row.page->ID)},
         {"page", base::JsonValue::String(row.page->Title)},
         {"component_id", base::JsonValue::String(row.component->ID)},
         {"component", base::JsonValue::String(row.component->Name)},
         {"uptime_percent", percentJSON(row.uptime.UptimePercent)},
         {"outages", base::JsonValue::Int(row.uptime.Outages)},
         {"downtime_seconds", base::JsonValue::Int(row.uptime.DowntimeSeconds)},
         {"longest_downtime_seconds", base::JsonValue::Int(row.uptime.LongestDowntimeSeconds)},
         {"maintenance_seconds", base::JsonValue::Int(row.maintenance)}}));
  }
  base::JsonValue out = periodObject(*q);
  out.Add("components", std::move(list));
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleSLAResponseTimes(http::ResponseWriter& w, http::Request& r) {
  std::optional<SLAQuery> q = slaQuery(w, r, base::UnixSeconds(now_()));
  if (!q) return;
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r);
  if (!projects) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::map<std::string, store::ResponseTimes> per_project;
  try {
    // One store call gathers the figures for all the tenant's projects over the period.
    per_project = st.AlertResponseTimes(*projects, q->from, q->to);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read response times", e);
  }
  // The tenant's figures come from the summed counts and seconds, so its
  // mean is weighted by alerts rather than an average of project means.
  store::ResponseTimes team;
  for (const auto& [project, t] : per_project) team.Add(t);
  if (q->csv) {
    std::vector<std::vector<std::string>> cells;
    // The team row comes first with an empty project cell. One row per project follows, in the
    // map's key order.
    cells.push_back(responseTimesCells("team", "", team));
    for (const auto& [project, t] : per_project) cells.push_back(responseTimesCells("project", csvText(project), t));
    return writeSLACSV(w, "response-times", *q, "scope,project,alerts,acknowledged,resolved,mtta_seconds,mttr_seconds",
                       cells);
  }
  base::JsonValue team_json = base::JsonValue::Object();
  addResponseTimes(team_json, team);
  base::JsonValue list = base::JsonValue::Array();
  // std::map iterates in key order, so projects are listed sorted by name in JSON as in CSV.
  for (const auto& [project, t] : per_project) {
    base::JsonValue o = base::JsonValue::Object({{"project", base::JsonValue::String(project)}});
    addResponseTimes(o, t);
    list.Push(std::move(o));
  }
  base::JsonValue out = periodObject(*q);
  out.Add("team", std::move(team_json));
  out.Add("projects", std::move(list));
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
