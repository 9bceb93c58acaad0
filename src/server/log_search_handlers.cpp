// GET /v1/logs, /v1/logs/facets and /v1/logs/histogram: the lines of the
// selected projects that a search matches, their facets, and their counts
// over time. Each read runs under a 10-second deadline that stops its
// statements in the database.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/log_handlers_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/logs.h"
#include "store/store.h"

namespace vn::server {
namespace {

// Applied separately to each store read through WithTimeout on the request's context.
constexpr auto kLogReadDeadline = std::chrono::seconds(10);

// 503 with `too_long` when the read ran out of time (or the request ended),
// else 500 "storage failure".
void writeReadFailure(http::ResponseWriter& w, const base::Context& ctx, const base::Error& e,
                      std::string_view too_long, std::string_view what) {
  // ctx.Done also catches a deadline or a cancelled request that surfaced as some other error.
  // Those 503 replies are not logged.
  if (e.Is(base::ErrDeadlineExceeded) || e.Is(base::ErrCanceled) || ctx.Done()) {
    return httpx::WriteError(w, 503, too_long);
  }
  base::Log("{}: {}", what, e.what());
  httpx::WriteError(w, 500, "storage failure");
}

bool isFacetField(std::string_view f) {
  // A linear scan over kFacetFields, so a field counts only when spelled exactly as listed.
  for (std::string_view known : store::kFacetFields) {
    if (known == f) return true;
  }
  return false;
}

}  // namespace

// Parameters are checked before projects are listed, then come the search and retention. Only
// SearchLogs runs under the deadline.
void ServerInternal::handleLogSearch(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::LogSearch> s = internal::logSearchQuery(w, r, base::UnixSeconds(now_()));
  if (!s) return;
  bool capped = false;
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r, &capped);
  if (!projects) return;
  base::JsonValue out = base::JsonValue::Object();
  // An empty selection returns the same keys as a full reply, with no store read.
  if (projects->empty()) {
    out.Add("lines", base::JsonValue::Array());
    out.Add("next", base::JsonValue());
    out.Add("total", base::JsonValue::Int(0));
    out.Add("total_capped", base::JsonValue::Bool(false));
    out.Add("partial", base::JsonValue::Bool(false));
    out.Add("retention", base::JsonValue::Map());
    out.Add("projects_capped", base::JsonValue::Bool(capped));
    return httpx::WriteJSON(w, 200, out);
  }
  s->Projects = std::move(*projects);
  store::Store* st = httpx::StoreFromContext(r);
  const base::Context ctx = base::Context::WithTimeout(r.Context(), kLogReadDeadline);
  store::LogSearchResult res;
  try {
    res = st->SearchLogs(ctx, *s);
  } catch (const base::Error& e) {
    return writeReadFailure(w, ctx, e, "the search took too long; narrow the time range or add filters", "log search");
  }
  std::map<std::string, store::LogRetention> retention;
  try {
    // Retention is read for exactly the searched projects, with an empty source argument.
    retention = st->RetentionStatuses(s->Projects, "");
  } catch (const base::Error& e) {
    base::Log("log search: retention: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  base::JsonValue ret = base::JsonValue::Map();
  for (const auto& [project, r2] : retention) ret.Set(project, internal::retentionJSON(r2, retention_));
  out.Add("lines", internal::mergedLogLinesJSON(res.Lines));
  // A Next of 0 becomes null, meaning no further page.
  out.Add("next", res.Next > 0 ? base::JsonValue::Int(res.Next) : base::JsonValue());
  out.Add("total", s->SkipTotal ? base::JsonValue() : base::JsonValue::Int(res.Total));
  out.Add("total_capped", base::JsonValue::Bool(res.TotalCapped));
  out.Add("partial", base::JsonValue::Bool(res.Partial));
  out.Add("retention", std::move(ret));
  out.Add("projects_capped", base::JsonValue::Bool(capped));
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleLogFacets(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::LogSearch> s = internal::logSearchQuery(w, r, base::UnixSeconds(now_()));
  if (!s) return;
  std::vector<valid::FieldError> problems;
  std::set<std::string> asked;
  std::vector<std::string> values = r.QueryValues("field");
  // Duplicate fields collapse in `asked`, and the first unknown field stops the loop, so that
  // field reports one problem.
  if (values.empty()) problems.push_back({"field", "required", "field is required: source, env, host, run, project or level"});
  for (const std::string& f : values) {
    if (!isFacetField(f)) {
      problems.push_back({"field", "oneof", "field takes source, env, host, run, project or level"});
      break;
    }
    asked.insert(f);
  }
  auto [size, bad_size] = httpx::QueryInt(r, "size", 5, 1, 50);
  if (bad_size) problems.push_back(*bad_size);
  auto [prefix, bad_prefix] = httpx::QueryString(r, "prefix", 128);
  if (bad_prefix) problems.push_back(*bad_prefix);
  // `asked` holds distinct fields, so "field=env&field=env&prefix=a" passes as one field.
  if (!prefix.empty() && asked.size() != 1) {
    problems.push_back({"prefix", "excluded_with", "prefix narrows one field; ask for exactly one"});
  }
  if (!problems.empty()) return httpx::WriteInvalid(w, problems);

  store::FacetRequest req;
  // Fields follow the order of kFacetFields, not the request, and the reply's facets are built in
  // that order.
  for (std::string_view f : store::kFacetFields) {
    if (asked.contains(std::string(f))) req.Fields.emplace_back(f);
  }
  req.Size = size;
  req.Prefix = prefix;
  bool capped = false;
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r, &capped);
  if (!projects) return;
  // The full visible list is read even when projects are named. A listing failure answers 500
  // before any facet is counted.
  std::optional<std::vector<std::string>> all = internal::allProjects(w, r);
  if (!all) return;

  store::FacetsResult res;
  if (!projects->empty()) {
    req.Search = std::move(*s);
    req.Search.Projects = std::move(*projects);
    req.AllProjects = std::move(*all);
    const base::Context ctx = base::Context::WithTimeout(r.Context(), kLogReadDeadline);
    try {
      res = httpx::StoreFromContext(r)->LogFacets(ctx, req);
    } catch (const base::Error& e) {
      return writeReadFailure(w, ctx, e, "the counts took too long; narrow the time range or add filters",
                              "log facets");
    }
  }
  base::JsonValue facets = base::JsonValue::Map();
  for (const std::string& f : req.Fields) {
    // With an empty selection, res stays default, and operator[] gives each asked field an empty
    // Facet. Every asked field still appears in the reply.
    const store::Facet& facet = res.Facets[f];
    std::vector<base::JsonValue> vals;
    for (const store::FacetValue& v : facet.Values) {
      base::JsonValue one = base::JsonValue::Object();
      // Value, project and source are written only when nonempty; count is always written.
      if (!v.Value.empty()) one.Add("value", base::JsonValue::String(v.Value));
      if (!v.Project.empty()) one.Add("project", base::JsonValue::String(v.Project));
      if (!v.Source.empty()) one.Add("source", base::JsonValue::String(v.Source));
      one.Add("count", base::JsonValue::Int(v.Count));
      vals.push_back(std::move(one));
    }
    facets.Set(f, base::JsonValue::Object({{"values", base::JsonValue::Array(std::move(vals))},
                                           {"other", base::JsonValue::Int(facet.Other)}}));
  }
  httpx::WriteJSON(w, 200,
                   base::JsonValue::Object({{"facets", std::move(facets)},
                                            {"partial", base::JsonValue::Bool(res.Partial)},
                                            {"projects_capped", base::JsonValue::Bool(capped)}}));
}

void ServerInternal::handleLogHistogram(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::LogSearch> s = internal::logSearchQuery(w, r, base::UnixSeconds(now_()));
  if (!s) return;
  // The default interval of 0 is passed to SnapInterval, which picks the step. The reply reports
  // the step actually used.
  auto [interval, bad_interval] = httpx::QueryInt64(r, "interval", 0, 0);
  if (bad_interval) return httpx::WriteInvalid(w, {*bad_interval});
  const std::string group = r.Query("group").value_or("");
  if (!group.empty() && group != "level") {
    return httpx::WriteInvalid(w, {{"group", "oneof", "group takes level, or nothing"}});
  }
  bool capped = false;
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r, &capped);
  if (!projects) return;
  constexpr std::string_view kNoFit = "the time range does not fit in a histogram; narrow it";
  std::int64_t step = 0;
  try {
    // The step is computed even for an empty selection, so a range that cannot fit answers 422
    // either way.
    step = store::SnapInterval(s->Since, s->Until, interval);
  } catch (const base::Error&) {
    return httpx::WriteError(w, 422, kNoFit);
  }
  store::Histogram h;
  h.Interval = step;
  // With no projects, h keeps the computed step and has no buckets.
  if (!projects->empty()) {
    s->Projects = std::move(*projects);
    const base::Context ctx = base::Context::WithTimeout(r.Context(), kLogReadDeadline);
    try {
      h = httpx::StoreFromContext(r)->LogHistogram(ctx, step, group == "level", *s);
    } catch (const base::Error& e) {
      // The store's range error gets the same 422 as SnapInterval's, and is checked before the
      // deadline handling.
      if (e.Is(store::ErrHistogramRange)) return httpx::WriteError(w, 422, kNoFit);
      return writeReadFailure(w, ctx, e, "the histogram took too long; narrow the time range or add filters",
                              "log histogram");
    }
  }
  std::vector<base::JsonValue> buckets;
  buckets.reserve(h.Buckets.size());
  for (const store::HistogramBucket& b : h.Buckets) {
    base::JsonValue counts = base::JsonValue::Map();
    for (const auto& [k, n] : b.Counts) counts.Set(k, base::JsonValue::Int(n));
    buckets.push_back(base::JsonValue::Object({{"t", base::JsonValue::Int(b.T)}, {"counts", std::move(counts)}}));
  }
  httpx::WriteJSON(w, 200,
                   base::JsonValue::Object({{"interval", base::JsonValue::Int(h.Interval)},
                                            {"buckets", base::JsonValue::Array(std::move(buckets))},
                                            {"partial", base::JsonValue::Bool(h.Partial)},
                                            {"projects_capped", base::JsonValue::Bool(capped)}}));
}

}  // namespace vn::server
