// What the log routes share (log_params.cpp): the reading of the search
// parameters and filters, the tenant-wide project selection, and the JSON
// forms of lines and retention.
//
//   std::optional<store::LogSearch> s = internal::logSearchQuery(w, r, now);
//   if (!s) return;                                   // 400 or 422 written
//   std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r);
//
// Thread-safety: free functions over the request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "logquery/query.h"
#include "store/logs.h"
#include "valid/rules.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::server {
struct Retention;
}  // namespace vn::server

namespace vn::server::internal {

// A parameter problem, answered with the others at once.
using ReportFn = std::function<void(valid::FieldError)>;

// The repeated env, host, run, source and level parameters (no Query, no
// Template); each problem goes to `report`.
store::SearchFilter readSearchFilter(const http::Request& r, const ReportFn& report);
// A source reference: "project/name" with each part URL-encoded, or a bare
// (URL-encoded) name; nullopt when a part is empty or does not decode.
std::optional<store::SearchSource> parseSourceRef(std::string_view text);
// The first `q` parsed; nullopt after answering 422 {"error","offset"}.
std::optional<logquery::Query> parseQueryParam(http::ResponseWriter& w, const http::Request& r);
// Every search parameter but the projects, `now` being the server's clock
// in Unix seconds; nullopt after answering 400 (all problems), or 422 for a
// range over 366 days or a query that does not parse.
std::optional<store::LogSearch> logSearchQuery(http::ResponseWriter& w, const http::Request& r, std::int64_t now);

// The projects a tenant-wide read covers: the repeated `project` values, or
// every visible project; at most 64 either way. nullopt after answering.
// `capped` (when given) is set when more projects were visible than kept.
std::optional<std::vector<std::string>> tenantProjects(http::ResponseWriter& w, const http::Request& r,
                                                       bool* capped = nullptr);
std::optional<std::vector<std::string>> allProjects(http::ResponseWriter& w, const http::Request& r,
                                                    bool* capped = nullptr);
std::optional<std::vector<std::string>> namedProjects(http::ResponseWriter& w, const http::Request& r,
                                                      std::string_view param, const std::vector<std::string>& names);

// The most projects a tenant-wide read covers.
inline constexpr std::size_t kMaxReadProjects = 64;

// "" when `sees` accepts every project a saved view names (its "project"
// filter values and the `project` terms of its query), else the key that
// names one it does not: "filters" or "q". A query that does not parse
// names no project (view_handlers.cpp).
std::string unseenViewProject(const std::function<bool(std::string_view)>& sees,
                              const std::map<std::string, std::vector<std::string>>& filters, std::string_view q);

// JSON forms: a line without its project, a line with it (flat), and the
// retention view with the server's limits.
base::JsonValue logLineJSON(const store::LogLine& l);
base::JsonValue mergedLogLineJSON(const store::ProjectLogLine& l);
base::JsonValue mergedLogLinesJSON(const std::vector<store::ProjectLogLine>& lines);
base::JsonValue retentionJSON(const store::LogRetention& r, const Retention& limits);

// 422 {"error": message, "offset": offset}.
void writeQueryError(http::ResponseWriter& w, const logquery::Error& err);

}  // namespace vn::server::internal
