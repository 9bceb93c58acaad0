// The records of the log reads: stored lines as read back, the search and
// its filter, the tail's filter, retention status, facets, the histogram and
// saved views. The operations are Store methods (log_*.cpp).
//
//   store::LogSearch s{.Projects = {"p"}, .Since = 0, .Until = now + 1, .Desc = true, .Limit = 100};
//   s.Filter.Query = *logquery::Parse("timeout -env:prod").query;
//   store::LogSearchResult r = st.SearchLogs(ctx, s);   // r.Next pages on
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dialect/value.h"
#include "logquery/query.h"

namespace vn::store {

// One stored log line as answered.
struct LogLine {
  std::int64_t ID = 0;  // assigned by the database, ascending with insertion, never reused
  std::string Message;
  std::int64_t Level = 0;  // 100 debug ... 500 critical
  std::string Source;
  std::string TemplateSHA256;  // empty when the line has no template
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::map<std::string, std::string> Keys;  // empty when none stored (or undecodable)
  std::vector<std::string> Tags;            // empty when none stored (or undecodable)
  bool SecretWarning = false;
  std::string Env;
  std::string Host;
  std::string Run;
  std::string TraceID;
};

// A line with the project it belongs to: the row of reads over projects.
struct ProjectLogLine {
  std::string Project;
  LogLine Line;
};

// A source reference of a search: the name within one project, or within
// any project when Project is empty.
struct SearchSource {
  std::string Project;
  std::string Name;
};

struct SearchFilter {
  std::vector<SearchSource> Sources;  // any of them; empty: no restriction
  std::vector<std::string> Envs;
  std::vector<std::string> Hosts;
  std::vector<std::string> Runs;
  std::vector<std::int64_t> Levels;  // band starts: level in [n, n + 100)
  logquery::Query Query;
  std::string Template;  // exact template hash; empty: none
};

struct LogSearch {
  std::vector<std::string> Projects;  // never empty
  SearchFilter Filter;
  std::int64_t Since = 0;  // created_at >= Since
  std::int64_t Until = 0;  // created_at < Until
  bool Desc = true;        // newest first
  std::int64_t Cursor = 0;  // 0: first page; else ids below it (Desc) or above it
  std::int64_t Limit = 100;
  bool SkipTotal = false;
};

struct LogSearchResult {
  std::vector<ProjectLogLine> Lines;
  std::int64_t Next = 0;   // the next page's cursor; 0: none
  std::int64_t Total = 0;  // matches, cut at kMaxLogTotal
  bool TotalCapped = false;
  bool Partial = false;  // a key-term scan stopped at its row budget
};

// Counting stops here; more matches are flagged TotalCapped.
inline constexpr std::int64_t kMaxLogTotal = 100000;
// Rows a read that tests key terms in memory scans at most, per request.
inline constexpr std::int64_t kLogScanBudget = 50000;
// Rows per chunk of such a scan.
inline constexpr std::int64_t kLogScanChunk = 500;

// The tail's filter.
struct LogFilter {
  std::string Template;     // only lines of this template hash; empty: any
  std::string Source;       // only lines of this source; empty: any
  std::int64_t MinLevel = 0;  // lowest level; 0: no bound
  SearchFilter Search;      // added after the three above
};

// Why lines may be missing.
struct LogRetention {
  std::int64_t SourcesTotal = 0;
  std::int64_t SourcesRetaining = 0;  // sources whose retain_logs is set
  bool OverQuota = false;             // the tenant holds its log quota or more
};

// Facets.
inline constexpr std::string_view kFacetFields[] = {"source", "env", "host", "run", "project", "level"};

struct FacetRequest {
  LogSearch Search;                      // Projects: the selection
  std::vector<std::string> AllProjects;  // the caller's visible projects (first 64 by name)
  std::vector<std::string> Fields;       // distinct, in kFacetFields order
  std::int64_t Size = 5;
  std::string Prefix;
};

struct FacetValue {
  std::string Value;    // every facet but source
  std::string Project;  // source facet
  std::string Source;   // source facet
  std::int64_t Count = 0;
};

struct Facet {
  std::vector<FacetValue> Values;
  std::int64_t Other = 0;  // distinct values beyond those listed
};

struct FacetsResult {
  std::map<std::string, Facet> Facets;
  bool Partial = false;
};

struct HistogramBucket {
  std::int64_t T = 0;                           // bucket start, Unix seconds
  std::map<std::string, std::int64_t> Counts;  // level class or "all"; only counts above 0
};

struct Histogram {
  std::int64_t Interval = 0;  // seconds per bucket
  std::vector<HistogramBucket> Buckets;
  bool Partial = false;
};

inline constexpr std::int64_t kMaxHistogramBuckets = 200;

// "the time range does not fit in a histogram".
extern const base::Error ErrHistogramRange;

// The bucket width for [since, until) of at least `requested` seconds
// (capped at 30 days): the first of the fixed steps whose bucket count is at
// most 200. Throws ErrHistogramRange when none fits or the range is empty or
// negative.
std::int64_t SnapInterval(std::int64_t since, std::int64_t until, std::int64_t requested);
// The number of buckets of width `step` covering [since, until), the first
// aligned to a multiple of step from the epoch.
std::int64_t HistogramBuckets(std::int64_t since, std::int64_t until, std::int64_t step);

// A saved view.
struct View {
  std::string ID;  // 24 lowercase hex
  std::string Name;
  std::string Q;
  std::map<std::string, std::vector<std::string>> Filters;
  std::string Range;
  std::vector<std::string> Columns;
  std::string CreatedBy;
  bool Shared = false;
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t UpdatedAt = 0;
};

// "store: unknown view".
extern const base::Error ErrViewNotFound;

// `s` with a backslash before every backslash, percent sign and
// underscore, for LIKE ... ESCAPE '\' matching it literally.
std::string EscapeLike(std::string_view s);

}  // namespace vn::store
