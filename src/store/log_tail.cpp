// The live tail's reads: the newest lines of one project or several, or the
// lines after a cursor, and the wake signal ingest fires after it stores a
// line.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "dialect/notifier.h"
#include "dialect/placeholders.h"
#include "store/log_internal.h"
#include "store/logs.h"
#include "store/store.h"

namespace vn::store {
namespace {

// The tail filter's clauses: template, source, lowest level, then those of
// its search filter.
internal::LogCond tailCond(const dialect::Dialect& d, const LogFilter& f) {
  // Each clause starts with " AND " so it can follow the projects clause directly. Its argument is
  // appended in the same step, which keeps the placeholders and c.args in the same order.
  internal::LogCond c;
  if (!f.Template.empty()) {
    c.sql += " AND template_sha256 = ?";
    c.args.emplace_back(f.Template);
  }
  if (!f.Source.empty()) {
    c.sql += " AND source = ?";
    c.args.emplace_back(f.Source);
  }
  // A MinLevel of 0 adds no clause. MinLevel 300 adds " AND level >= ?" bound to 300, which keeps
  // the bands from 300 upward.
  if (f.MinLevel != 0) {
    c.sql += " AND level >= ?";
    c.args.emplace_back(f.MinLevel);
  }
  // extendCond appends both text and arguments to the same LogCond, so the search filter's
  // placeholders come after the three above.
  internal::extendCond(d, f.Search, c);
  return c;
}

// The projects clause and its arguments.
internal::LogCond projectsCond(const std::vector<std::string>& projects) {
  internal::LogCond c;
  // One project uses plain equality. Several use IN with one placeholder per project from
  // dialect::Placeholders, for example two for {"p", "q"}.
  c.sql = projects.size() == 1 ? "project = ?" : "project IN (" + dialect::Placeholders(projects.size()) + ")";
  for (const std::string& p : projects) c.args.emplace_back(p);
  return c;
}

// Merged reads pass true so each row carries its project and can be scanned with
// scanProjectLogLines. Single-project reads leave the column out.
std::string cols(bool with_project) {
  return (with_project ? "project, " : "") + std::string(internal::kLogLineColumns);
}

dialect::Rows tailAfter(dialect::Executor& q, const dialect::Dialect& d, const std::vector<std::string>& projects,
                        bool with_project, std::int64_t after, int limit, const LogFilter& f) {
  internal::LogCond where = projectsCond(projects);
  internal::LogCond filter = tailCond(d, f);
  // Arguments must follow placeholder order: projects, the cursor, the filter's arguments, then
  // the limit. For projects {p, q}, after 10, MinLevel 300 and limit 50, that gives [p, q, 10,
  // 300, 50].
  std::vector<dialect::Value> args = std::move(where.args);
  args.emplace_back(after);
  for (dialect::Value& v : filter.args) args.push_back(std::move(v));
  args.emplace_back(limit);
  // Sorting by ascending id from the cursor gives the oldest `limit` lines strictly newer than
  // `after`. The caller can pass the last returned id back as the next `after`.
  return q.Query("SELECT " + cols(with_project) + " FROM logs WHERE " + where.sql + " AND id > ?" + filter.sql +
                     " ORDER BY id ASC LIMIT ?",
                 args);
}

dialect::Rows tailHead(dialect::Executor& q, const dialect::Dialect& d, const std::vector<std::string>& projects,
                       bool with_project, int limit, const LogFilter& f) {
  internal::LogCond where = projectsCond(projects);
  internal::LogCond filter = tailCond(d, f);
  // There is no cursor here, so the arguments are the projects, the filter's arguments and the
  // limit.
  std::vector<dialect::Value> args = std::move(where.args);
  for (dialect::Value& v : filter.args) args.push_back(std::move(v));
  args.emplace_back(limit);
  const std::string c = cols(with_project);
  // The inner query takes the newest `limit` lines and the outer one re-sorts them oldest first.
  // With ids 1..10 and limit 3, the inner query yields 10, 9, 8 and the caller gets 8, 9, 10. The
  // derived table needs an alias in SQL.
  return q.Query("SELECT " + c + " FROM (SELECT " + c + " FROM logs WHERE " + where.sql + filter.sql +
                     " ORDER BY id DESC LIMIT ?) AS head_logs ORDER BY id ASC",
                 args);
}

}  // namespace

std::vector<LogLine> Store::LogTailAfter(const base::Context& ctx, std::string_view project, std::int64_t after,
                                         int limit, const LogFilter& f) {
  // The one project is wrapped in a vector so the single-project and merged reads share the same
  // builders.
  const std::vector<std::string> projects = {std::string(project)};
  return internal::runBounded(*db_, *dialect_, ctx, [&](dialect::Executor& q) {
    return internal::scanLogLines(tailAfter(q, *dialect_, projects, false, after, limit, f));
  });
}

std::vector<LogLine> Store::LogTailHead(const base::Context& ctx, std::string_view project, int limit,
                                        const LogFilter& f) {
  const std::vector<std::string> projects = {std::string(project)};
  return internal::runBounded(*db_, *dialect_, ctx, [&](dialect::Executor& q) {
    return internal::scanLogLines(tailHead(q, *dialect_, projects, false, limit, f));
  });
}

std::vector<ProjectLogLine> Store::LogTailMergedAfter(const base::Context& ctx,
                                                      const std::vector<std::string>& projects, std::int64_t after,
                                                      int limit, const LogFilter& f) {
  // An empty selection answers no lines without running a query.
  if (projects.empty()) return {};
  return internal::runBounded(*db_, *dialect_, ctx, [&](dialect::Executor& q) {
    return internal::scanProjectLogLines(tailAfter(q, *dialect_, projects, true, after, limit, f));
  });
}

std::vector<ProjectLogLine> Store::LogTailMergedHead(const base::Context& ctx,
                                                     const std::vector<std::string>& projects, int limit,
                                                     const LogFilter& f) {
  if (projects.empty()) return {};
  return internal::runBounded(*db_, *dialect_, ctx, [&](dialect::Executor& q) {
    return internal::scanProjectLogLines(tailHead(q, *dialect_, projects, true, limit, f));
  });
}

// The signal comes straight from the notifier, and Store keeps no wake state of its own.
std::shared_ptr<base::Signal> Store::LogWakeChannel() { return log_notifier_->Wait(); }

}  // namespace vn::store
