// Facets and the histogram over the lines a search selects: counted in SQL,
// or, when the query holds key terms, over a bounded scan in memory.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "store/log_internal.h"
#include "store/logs.h"
#include "store/store.h"

namespace vn::store {

// Thrown by SnapInterval and LogHistogram when the range is empty or reversed, starts below zero,
// has a non-positive interval, or needs more buckets than kMaxHistogramBuckets.
const base::Error ErrHistogramRange = base::Error::Sentinel("the time range does not fit in a histogram");

namespace {

// Candidate bucket widths in ascending order, in the units of `since` and `until`. SnapInterval
// walks them smallest first, so the order matters.
constexpr std::array<std::int64_t, 11> kHistogramSteps = {60,    300,   900,   1800,   3600,   10800,
                                                          21600, 43200, 86400, 604800, 2592000};

// The search with the field's own filter dropped, so the field's counts
// show the alternatives to the current choice.
LogSearch withoutOwnFilter(const std::string& field, const FacetRequest& req) {
  // The project facet does not clear the project list, because an empty list yields an empty facet
  // in LogFacets. It widens the list to AllProjects instead.
  LogSearch s = req.Search;
  if (field == "source") s.Filter.Sources.clear();
  if (field == "env") s.Filter.Envs.clear();
  if (field == "host") s.Filter.Hosts.clear();
  if (field == "run") s.Filter.Runs.clear();
  if (field == "level") s.Filter.Levels.clear();
  if (field == "project") s.Projects = req.AllProjects;
  return s;
}

// Sources are grouped with their project, so the same source name in two projects counts as two
// values. Levels are grouped into classes of a hundred by integer division: 404 and 450 both fall
// in 400.
std::string facetExpr(const std::string& field) {
  if (field == "source") return "project, source";
  if (field == "level") return "(level / 100) * 100";
  return field;  // env, host, run, project: fixed names
}

// A source prefix is matched against the source column alone, never the project.
std::string facetPrefixColumn(const std::string& field) { return field == "source" ? "source" : field; }

// A grouped value as text: integers in decimal, text as it is, anything
// else (null included) empty.
std::string facetString(const dialect::Value& v) {
  // Blob bytes are copied unchanged into the string.
  switch (v.type()) {
    case dialect::Value::Type::kInt: return std::to_string(v.int_value());
    case dialect::Value::Type::kText: return v.text_value();
    case dialect::Value::Type::kBlob: return std::string(v.blob_value().begin(), v.blob_value().end());
    default: return "";
  }
}

// Lists the `size` largest groups, ordered by count and then by the grouped expression. A second
// query counts all the groups so that Other can be derived. Other counts groups, not lines.
Facet facetInSQL(dialect::Executor& q, const dialect::Dialect& d, const std::string& field, std::int64_t size,
                 const std::string& prefix, const LogSearch& s) {
  internal::LogCond c = internal::searchCond(d, s);
  // A level prefix is ignored; level classes are always listed whole.
  if (!prefix.empty() && field != "level") {
    c.sql += " AND " + facetPrefixColumn(field) + " LIKE ? ESCAPE '\\'";
    // The escaped prefix plus "%" makes the prefix match literally and at the start only.
    c.args.emplace_back(EscapeLike(prefix) + "%");
  }
  const std::string expr = facetExpr(field);
  const std::string grouped = "SELECT " + expr + ", COUNT(*) AS n FROM logs WHERE 1 = 1" + c.sql + " GROUP BY " + expr;
  std::vector<dialect::Value> args = c.args;
  // The limit is appended last because LIMIT is the last placeholder. The count query below uses
  // c.args without it.
  args.emplace_back(size);
  Facet f;
  for (const dialect::Row& row : q.Query(grouped + " ORDER BY n DESC, " + expr + " LIMIT ?", args)) {
    FacetValue v;
    if (field == "source") {
      v.Project = row.Text(0);
      v.Source = row.Text(1);
      v.Count = row.Int(2);
    } else {
      v.Value = facetString(row.At(0));
      v.Count = row.Int(1);
    }
    f.Values.push_back(std::move(v));
  }
  // Example: env groups prod=2, ""=1 and dev=1 with size 2 list two values and give Other = 3 − 2
  // = 1.
  std::int64_t distinct = q.QueryRow("SELECT COUNT(*) FROM (" + grouped + ") AS distinct_values", c.args).Int(0);
  f.Other = std::max<std::int64_t>(0, distinct - static_cast<std::int64_t>(f.Values.size()));
  return f;
}

// Mirrors facetExpr for lines already in memory. For example, level 450 yields "400". Any field
// not named here falls back to the source.
std::string lineValue(const std::string& field, const ProjectLogLine& l) {
  if (field == "env") return l.Line.Env;
  if (field == "host") return l.Line.Host;
  if (field == "run") return l.Line.Run;
  if (field == "project") return l.Project;
  if (field == "level") return std::to_string((l.Line.Level / 100) * 100);
  return l.Line.Source;
}

// Reads the search's lines newest first in chunks, calling `each` for the
// lines the key terms accept, until the end or `budget` lines read. True
// when it stopped at the budget.
template <class F>
bool scanKeys(dialect::Executor& q, const dialect::Dialect& d, const LogSearch& s, std::int64_t budget, F&& each) {
  // Keyset pagination: each chunk asks for ids below the last id seen, and a cursor of 0 means the
  // first chunk. The budget counts lines read, not lines matched. It is checked only before a
  // chunk, so the total read can pass it by up to one chunk.
  const internal::LogCond c = internal::searchCond(d, s, internal::readsByID(q, d, s));
  std::int64_t cursor = 0;
  std::int64_t read = 0;
  for (;;) {
    if (read >= budget) return true;
    std::string sql = "SELECT project, " + std::string(internal::kLogLineColumns) + " FROM logs WHERE 1 = 1" + c.sql;
    std::vector<dialect::Value> args = c.args;
    if (cursor > 0) {
      sql += " AND id < ?";
      args.emplace_back(cursor);
    }
    sql += " ORDER BY id DESC LIMIT ?";
    args.emplace_back(kLogScanChunk);
    std::vector<ProjectLogLine> chunk = internal::scanProjectLogLines(q.Query(sql, args));
    read += static_cast<std::int64_t>(chunk.size());
    for (const ProjectLogLine& l : chunk) {
      cursor = l.Line.ID;
      // Key terms are tested here because termSQL yields no SQL for them, so the condition above
      // did not filter on them.
      if (s.Filter.Query.MatchKeys(l.Line.Keys)) each(l);
    }
    // A short chunk means the lines are exhausted. A full last chunk costs one more query, which
    // returns empty and ends the scan without the partial flag.
    if (static_cast<std::int64_t>(chunk.size()) < kLogScanChunk) return false;
  }
}

// For other fields the project and source stay empty, so the key is a NUL followed by the value.
// The NUL keeps ("ab","c") and ("a","bc") apart.
Facet facetInMemory(dialect::Executor& q, const dialect::Dialect& d, const std::string& field, std::int64_t size,
                    const std::string& prefix, std::int64_t budget, const LogSearch& s, bool& partial) {
  // Keyed by project, a NUL byte, source and value: the tie order.
  std::map<std::string, std::pair<FacetValue, std::int64_t>> counts;
  partial = scanKeys(q, d, s, budget, [&](const ProjectLogLine& l) {
    FacetValue v;
    if (field == "source") {
      v.Project = l.Project;
      v.Source = l.Line.Source;
    } else {
      v.Value = lineValue(field, l);
    }
    const std::string& matched = field == "source" ? v.Source : v.Value;
    // The prefix is a byte-wise starts_with on the same column the SQL path filters.
    if (!prefix.empty() && field != "level" && !matched.starts_with(prefix)) return;
    std::string key = v.Project + std::string(1, '\0') + v.Source + v.Value;
    // The first FacetValue seen for a key is kept; only the counter grows.
    auto [it, fresh] = counts.try_emplace(std::move(key), std::move(v), 0);
    ++it->second.second;
  });
  std::vector<std::pair<const std::string*, FacetValue>> all;
  all.reserve(counts.size());
  for (auto& [key, entry] : counts) {
    entry.first.Count = entry.second;
    all.emplace_back(&key, entry.first);
  }
  // Count descending, then key ascending, which is a total order. Other below is the number of
  // groups left out, as in facetInSQL.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second.Count != b.second.Count) return a.second.Count > b.second.Count;
    return *a.first < *b.first;
  });
  Facet f;
  for (std::size_t i = 0; i < all.size() && static_cast<std::int64_t>(i) < size; ++i) f.Values.push_back(all[i].second);
  f.Other = static_cast<std::int64_t>(all.size() - f.Values.size());
  return f;
}

}  // namespace

// Floors `since` to a multiple of `step`; the double modulo floors negatives too (since −30 with
// step 60 gives −60). It then rounds the span up. Example: since 86401, step 900 gives start 86400
// and span 86401, which is 96 buckets remainder 1, so 97.
std::int64_t HistogramBuckets(std::int64_t since, std::int64_t until, std::int64_t step) {
  std::int64_t start = since - (since % step + step) % step;
  std::int64_t span = until - start;
  return span / step + (span % step != 0 ? 1 : 0);
}

std::int64_t SnapInterval(std::int64_t since, std::int64_t until, std::int64_t requested) {
  if (since < 0 || since >= until) throw ErrHistogramRange;
  // Capping the request at the largest step lets a huge request still try that step instead of
  // throwing.
  const std::int64_t floor = std::min(requested, kHistogramSteps.back());
  for (std::int64_t step : kHistogramSteps) {
    if (step < floor) continue;
    // Example: 0..86400 with request 7 gives 1440 buckets at step 60 and 288 at step 300, both
    // over the limit. Step 900 gives 96, so 900 is returned.
    if (HistogramBuckets(since, until, step) <= kMaxHistogramBuckets) return step;
  }
  throw ErrHistogramRange;
}

FacetsResult Store::LogFacets(const base::Context& ctx, const FacetRequest& req) {
  FacetsResult out;
  const bool in_memory = req.Search.Filter.Query.HasKeyTerms();
  // The scan budget is shared among the fields. The empty check avoids dividing by zero when no
  // fields are asked.
  const std::int64_t budget =
      req.Fields.empty() ? kLogScanBudget : kLogScanBudget / static_cast<std::int64_t>(req.Fields.size());
  return internal::runBounded(*db_, *dialect_, ctx, [&](dialect::Executor& q) {
    for (const std::string& field : req.Fields) {
      LogSearch s = withoutOwnFilter(field, req);
      // An empty project list gets an empty facet without running a query.
      if (s.Projects.empty()) {
        out.Facets[field] = Facet{};
        continue;
      }
      if (!in_memory) {
        out.Facets[field] = facetInSQL(q, *dialect_, field, req.Size, req.Prefix, s);
        continue;
      }
      bool partial = false;
      out.Facets[field] = facetInMemory(q, *dialect_, field, req.Size, req.Prefix, budget, s, partial);
      // Partial is set if any field's scan hit its budget.
      out.Partial = out.Partial || partial;
    }
    return out;
  });
}

Histogram Store::LogHistogram(const base::Context& ctx, std::int64_t interval, bool by_level, const LogSearch& s) {
  // The interval is used as given, not snapped. It is only rejected when it produces too many
  // buckets.
  if (interval <= 0 || s.Since < 0 || s.Since >= s.Until) throw ErrHistogramRange;
  const std::int64_t n = HistogramBuckets(s.Since, s.Until, interval);
  if (n > kMaxHistogramBuckets) throw ErrHistogramRange;
  const std::int64_t start = s.Since - (s.Since % interval + interval) % interval;
  Histogram h;
  h.Interval = interval;
  // Every bucket is created up front, so an empty span still shows as a bucket with no counts.
  for (std::int64_t i = 0; i < n; ++i) h.Buckets.push_back(HistogramBucket{start + i * interval, {}});
  // Indexes outside the buckets and non-positive counts are dropped. The count key is the level
  // class, or "all" when by_level is false.
  auto add = [&](std::int64_t index, std::int64_t level_class, std::int64_t count) {
    if (index < 0 || index >= n || count <= 0) return;
    h.Buckets[static_cast<std::size_t>(index)].Counts[by_level ? std::to_string(level_class) : "all"] += count;
  };
  return internal::runBounded(*db_, *dialect_, ctx, [&](dialect::Executor& q) {
    if (s.Filter.Query.HasKeyTerms()) {
      // The key-term path counts one per matching line. It gets the whole budget because it is a
      // single scan.
      h.Partial = scanKeys(q, *dialect_, s, kLogScanBudget, [&](const ProjectLogLine& l) {
        add((l.Line.CreatedAt - start) / interval, (l.Line.Level / 100) * 100, 1);
      });
      return h;
    }
    const internal::LogCond c = internal::searchCond(*dialect_, s);
    // start and interval go first because their placeholders in SELECT come before the
    // condition's. Example: created_at 119 with start 0 and interval 60 gives bucket 1.
    std::vector<dialect::Value> args = {start, interval};
    for (const dialect::Value& v : c.args) args.push_back(v);
    const std::string sql = std::string("SELECT (created_at - ?) / ? AS bucket, ") +
                            (by_level ? "(level / 100) * 100" : "0") + " AS class, COUNT(*) FROM logs WHERE 1 = 1" +
                            c.sql + (by_level ? " GROUP BY 1, 2" : " GROUP BY 1");
    for (const dialect::Row& row : q.Query(sql, args)) add(row.Int(0), row.Int(1), row.Int(2));
    return h;
  });
}

}  // namespace vn::store
