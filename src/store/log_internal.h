// Module-internal pieces shared by the log reads (log_*.cpp): the column
// list and the row scans, the condition builder of searches and tails, and
// the runner that bounds a read's statements by its context.
//
// Thread-safety: free functions over the caller's values and executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/statement_context.h"
#include "fmt/format.h"
#include "store/logs.h"

namespace vn::store::internal {

// The columns every line read selects, in this order (with "project, " in
// front for reads over projects).
inline constexpr std::string_view kLogLineColumns =
    "id, source, level, message, template_sha256, created_at, keys_json, tags_json, secret_warning, env, host, "
    "run, trace_id";

// A condition text (each clause beginning " AND ") and its arguments.
struct LogCond {
  std::string sql;
  std::vector<dialect::Value> args;
};

// Rows of kLogLineColumns (from column `first`) into lines.
LogLine scanLogLine(const dialect::Row& row, std::size_t first);
std::vector<LogLine> scanLogLines(const dialect::Rows& rows);
// Rows of "project, " + kLogLineColumns.
std::vector<ProjectLogLine> scanProjectLogLines(const dialect::Rows& rows);

// Appends the filter's clauses (template, sources, envs, hosts, runs,
// levels, the query's terms) to `c`.
void extendCond(const dialect::Dialect& d, const SearchFilter& f, LogCond& c);
// The projects, the time range, then extendCond. With `by_id` the time
// range is written so that SQLite cannot answer it from the time index (see
// readsByID).
LogCond searchCond(const dialect::Dialect& d, const LogSearch& s, bool by_id = false);
// Whether a read of `s` in id order should walk the lines by id rather
// than by time. On SQLite the time index otherwise wins for every range,
// and a wide range is then sorted whole to find its newest page; a range
// of at least 20,000 lines is walked in id order instead, which stops at
// the page. Always false on PostgreSQL, whose planner weighs both.
bool readsByID(dialect::Executor& q, const dialect::Dialect& d, const LogSearch& s);
// The SQL and arguments of one term; empty for key terms.
LogCond termSQL(const dialect::Dialect& d, const logquery::Term& t);
// Whether a text term's lower-cased `word` is searched with LIKE rather
// than strpos on PostgreSQL: when its ending repeats enough to cost strpos
// more than a few steps per byte of a line, and its beginning, which LIKE
// pays for, repeats less.
bool likeIsCheaper(std::string_view word);

// Runs `fn` with an executor whose statements end with `ctx`, in one
// read-only transaction on one of the store's reader connections (so a long
// read never holds up the writes queued for the store's own connection): on
// SQLite each statement is interrupted once ctx ends; on PostgreSQL the
// transaction's statement_timeout is the time left, so the server itself
// stops the statement at the deadline, and a cancellation (the client gone)
// sends the server a cancel request for it. The wait for a reader ends with ctx too, as a
// dialect::ConnectionWaitError, which is thrown as it is. Once ctx has
// ended, any other failure is reported as ctx's error (ErrDeadlineExceeded
// or ErrCanceled).
template <class F>
auto runBounded(dialect::Database& db, const dialect::Dialect& d, const base::Context& ctx, F&& fn)
    -> decltype(fn(static_cast<dialect::Executor&>(db))) {
  ctx.ThrowIfDone();
  try {
    dialect::StatementContext under(ctx);
    dialect::ReadTx tx = db.BeginRead();
    if (d.Name() == "postgres") {
      if (std::optional<base::Context::Clock::time_point> deadline = ctx.Deadline()) {
        // Rounded up and a little over: the server must not cancel before
        // the deadline has passed here, or the failure would not read as it.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()) +
                    std::chrono::milliseconds(5);
        if (left.count() < 1) left = std::chrono::milliseconds(1);
        tx.Exec(fmt::format("SET LOCAL statement_timeout = {}", left.count()));
      }
    }
    auto out = fn(static_cast<dialect::Executor&>(tx));
    tx.Commit();
    return out;
  } catch (const base::Error& e) {
    if (e.Is(dialect::ErrConnectionWait)) throw;
    if (std::optional<base::Error> err = ctx.Err()) throw *err;
    throw;
  }
}

}  // namespace vn::store::internal
