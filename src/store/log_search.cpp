// The log search: the conditions built from a search and its filter, and
// the paged read with its capped total, or the bounded scan that tests key
// terms on fetched lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/placeholders.h"
#include "store/log_internal.h"
#include "store/logs.h"
#include "store/store.h"

namespace vn::store {

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace internal {

namespace {

// Whether a stored line could hold `s` on this engine. PostgreSQL keeps
// only valid UTF-8 without NUL in text columns and refuses such a value as
// an argument, so a condition on one is answered without asking it: it
// matches no stored line.
bool storable(const dialect::Dialect& d, std::string_view s) {
  if (d.Name() != "postgres") return true;
  while (!s.empty()) {
    const std::size_t n = base::ValidUTF8Prefix(s);
    if (n == 0 || s.front() == '\0') return false;
    s.remove_prefix(n);
  }
  return true;
}

constexpr std::string_view kNever = "1 = 0";

// How many bytes of a line a search for `word` may compare per byte of the
// line, at worst, when it compares from the word's end: the largest L/d
// over the word's endings of length L that repeat with period d (a line
// can line the word up against such an ending every d bytes, and each time
// compare L bytes). 1 for a word whose last byte does not recur in it.
double endRepetition(std::string_view word) {
  const std::size_t m = word.size();
  double worst = 1;
  for (std::size_t d = 1; d < m; ++d) {
    std::size_t same = 0;
    while (same + d < m && word[m - 1 - same] == word[m - 1 - same - d]) ++same;
    worst = std::max(worst, static_cast<double>(same + d) / static_cast<double>(d));
  }
  return worst;
}

}  // namespace

bool likeIsCheaper(std::string_view word) {
  // Below this, strpos stays within a few steps per byte: most words.
  constexpr double kFewSteps = 4;
  const double end = endRepetition(word);
  if (end <= kFewSteps) return false;
  const std::string reversed(word.rbegin(), word.rend());
  return endRepetition(reversed) < end;
}

LogCond termSQL(const dialect::Dialect& d, const logquery::Term& t) {
  using logquery::Kind;
  using logquery::Op;
  LogCond c;
  switch (t.Kind) {
    case Kind::kText:
      if (!storable(d, t.Value)) {
        c.sql = kNever;
        break;
      }
      // Both sides folded alike: PostgreSQL's LOWER follows the database's
      // collation; on SQLite, whose LOWER folds ASCII only, the
      // connection's vn_contains folds the message as LowerCase folds the
      // word. PostgreSQL has no search linear for every word: strpos
      // (Boyer-Moore-Horspool) compares from the word's end and slows on a
      // word whose ending repeats ("b" then "a" x 1000), and LIKE "%...%"
      // tries each place the word's first byte stands and slows on one
      // whose beginning repeats ("a" x 1000 then "b"), either costing the
      // server seconds per line crafted for it. Each word gets the one
      // that stays near a step per byte for it; a word repeating at both
      // ends still costs strpos about its repetition per byte.
      if (d.Name() == "postgres") {
        std::string word = base::LowerCase(t.Value);
        if (likeIsCheaper(word)) {
          c.sql = "LOWER(message) LIKE ? ESCAPE '\\'";
          c.args.emplace_back("%" + EscapeLike(word) + "%");
        } else {
          c.sql = "strpos(LOWER(message), ?) > 0";
          c.args.emplace_back(std::move(word));
        }
      } else {
        c.sql = "vn_contains(message, ?) = 1";
        c.args.emplace_back(base::LowerCase(t.Value));
      }
      break;
    case Kind::kField:
      if (!storable(d, t.Value)) {
        c.sql = kNever;
        break;
      }
      // The column comes from the query language's fixed table, never
      // from the request.
      c.sql = t.Field + " = ?";
      c.args.emplace_back(t.Value);
      break;
    case Kind::kLevel: {
      const auto n = static_cast<std::int64_t>(t.Num);
      switch (t.Op) {
        case Op::kEq:
          c.sql = "(level >= ? AND level < ?)";
          c.args = {n, n + 100};
          break;
        case Op::kGt: c.sql = "level > ?"; c.args = {n}; break;
        case Op::kGe: c.sql = "level >= ?"; c.args = {n}; break;
        case Op::kLt: c.sql = "level < ?"; c.args = {n}; break;
        case Op::kLe: c.sql = "level <= ?"; c.args = {n}; break;
      }
      break;
    }
    case Kind::kKey:
      break;
  }
  return c;
}

namespace {

void inList(const dialect::Dialect& d, LogCond& c, std::string_view column, const std::vector<std::string>& values) {
  if (values.empty()) return;
  std::vector<std::string> kept;
  for (const std::string& v : values) {
    if (storable(d, v)) kept.push_back(v);
  }
  if (kept.empty()) {
    c.sql += " AND " + std::string(kNever);
    return;
  }
  c.sql += " AND " + std::string(column) + " IN (" + dialect::Placeholders(kept.size()) + ")";
  for (std::string& v : kept) c.args.emplace_back(std::move(v));
}

}  // namespace

void extendCond(const dialect::Dialect& d, const SearchFilter& f, LogCond& c) {
  if (!f.Template.empty()) {
    if (storable(d, f.Template)) {
      c.sql += " AND template_sha256 = ?";
      c.args.emplace_back(f.Template);
    } else {
      c.sql += " AND " + std::string(kNever);
    }
  }
  if (!f.Sources.empty()) {
    c.sql += " AND (";
    for (std::size_t i = 0; i < f.Sources.size(); ++i) {
      if (i > 0) c.sql += " OR ";
      const SearchSource& s = f.Sources[i];
      if (!storable(d, s.Project) || !storable(d, s.Name)) {
        c.sql += kNever;
        continue;
      }
      if (s.Project.empty()) {
        c.sql += "source = ?";
      } else {
        c.sql += "(project = ? AND source = ?)";
        c.args.emplace_back(s.Project);
      }
      c.args.emplace_back(s.Name);
    }
    c.sql += ")";
  }
  inList(d, c, "env", f.Envs);
  inList(d, c, "host", f.Hosts);
  inList(d, c, "run", f.Runs);
  if (!f.Levels.empty()) {
    c.sql += " AND (";
    for (std::size_t i = 0; i < f.Levels.size(); ++i) {
      if (i > 0) c.sql += " OR ";
      c.sql += "(level >= ? AND level < ?)";
      c.args.emplace_back(f.Levels[i]);
      c.args.emplace_back(f.Levels[i] + 100);
    }
    c.sql += ")";
  }
  for (const logquery::Term& t : f.Query.Terms) {
    LogCond tc = termSQL(d, t);
    if (tc.sql.empty()) continue;
    c.sql += t.Negate ? " AND NOT (" + tc.sql + ")" : " AND " + tc.sql;
    for (dialect::Value& v : tc.args) c.args.push_back(std::move(v));
  }
}

LogCond searchCond(const dialect::Dialect& d, const LogSearch& s, bool by_id) {
  LogCond c;
  // A unary plus keeps SQLite off the time index without changing what
  // matches.
  c.sql = " AND project IN (" + dialect::Placeholders(s.Projects.size()) + ")" +
          (by_id ? " AND +created_at >= ? AND +created_at < ?" : " AND created_at >= ? AND created_at < ?");
  for (const std::string& p : s.Projects) c.args.emplace_back(p);
  c.args.emplace_back(s.Since);
  c.args.emplace_back(s.Until);
  extendCond(d, s.Filter, c);
  return c;
}

bool readsByID(dialect::Executor& q, const dialect::Dialect& d, const LogSearch& s) {
  constexpr std::int64_t kWideRange = 20000;
  if (d.Name() == "postgres" || s.Projects.empty()) return false;
  std::vector<dialect::Value> args(s.Projects.begin(), s.Projects.end());
  args.emplace_back(s.Since);
  args.emplace_back(s.Until);
  args.emplace_back(kWideRange);
  return q.QueryRow("SELECT COUNT(*) FROM (SELECT 1 FROM logs WHERE project IN (" +
                        dialect::Placeholders(s.Projects.size()) +
                        ") AND created_at >= ? AND created_at < ? LIMIT ?) AS ranged",
                    args)
             .Int(0) >= kWideRange;
}

}  // namespace internal

namespace {

constexpr std::string_view kSearchSelect =
    "SELECT project, id, source, level, message, template_sha256, created_at, keys_json, tags_json, "
    "secret_warning, env, host, run, trace_id FROM ";

// Where a search reads its rows from: the table with its indexes to choose
// from, or (on SQLite) the table alone in id order.
struct LogSource {
  std::string from = "logs";

  // A wide search read in id order (readsByID) over every project of the
  // tenant wants every row in its range: walking the table itself reads
  // each row once, where the (project, id) index would look each one up
  // in the table again, which costs about as much as the match itself. A
  // search of some projects only keeps the index, which skips the others'
  // rows.
  static LogSource For(dialect::Executor& q, const LogSearch& s, bool by_id) {
    LogSource src;
    if (!by_id) return src;
    std::vector<dialect::Value> args(s.Projects.begin(), s.Projects.end());
    const std::int64_t others =
        q.QueryRow("SELECT COUNT(*) FROM projects WHERE name NOT IN (" + dialect::Placeholders(s.Projects.size()) + ")",
                   args)
            .Int(0);
    if (others == 0) src.from = "logs NOT INDEXED";
    return src;
  }
};

// One read of matching rows after `cursor` (0: from the start) in the
// search's direction, at most `limit`.
dialect::Rows pageRows(dialect::Executor& q, const LogSource& src, const internal::LogCond& cond, const LogSearch& s,
                       std::int64_t cursor, std::int64_t limit) {
  std::string sql = std::string(kSearchSelect) + src.from + " WHERE 1 = 1" + cond.sql;
  std::vector<dialect::Value> args = cond.args;
  if (cursor > 0) {
    sql += s.Desc ? " AND id < ?" : " AND id > ?";
    args.emplace_back(cursor);
  }
  sql += s.Desc ? " ORDER BY id DESC LIMIT ?" : " ORDER BY id ASC LIMIT ?";
  args.emplace_back(limit);
  return q.Query(sql, args);
}

LogSearchResult searchSQL(dialect::Executor& q, const LogSource& src, const internal::LogCond& cond,
                          const LogSearch& s) {
  LogSearchResult out;
  const std::int64_t limit = std::max<std::int64_t>(1, s.Limit);
  out.Lines = internal::scanProjectLogLines(pageRows(q, src, cond, s, s.Cursor, limit + 1));
  if (static_cast<std::int64_t>(out.Lines.size()) > limit) {
    out.Lines.resize(static_cast<std::size_t>(limit));
    out.Next = out.Lines.back().Line.ID;
  }
  if (s.SkipTotal) return out;
  if (s.Cursor == 0 && out.Next == 0) {
    // The first page already holds every match: counting them again would
    // read the whole range a second time for the same number.
    out.Total = static_cast<std::int64_t>(out.Lines.size());
    out.TotalCapped = out.Total > kMaxLogTotal;
    if (out.TotalCapped) out.Total = kMaxLogTotal;
    return out;
  }
  {
    std::vector<dialect::Value> args = cond.args;
    args.emplace_back(kMaxLogTotal + 1);
    std::int64_t n =
        q.QueryRow("SELECT COUNT(*) FROM (SELECT 1 FROM " + src.from + " WHERE 1 = 1" + cond.sql + " LIMIT ?) AS matched",
                   args)
            .Int(0);
    out.TotalCapped = n > kMaxLogTotal;
    out.Total = out.TotalCapped ? kMaxLogTotal : n;
  }
  return out;
}

LogSearchResult searchWithKeys(dialect::Executor& q, const LogSource& src, const internal::LogCond& cond,
                               const LogSearch& s) {
  LogSearchResult out;
  const std::int64_t limit = std::max<std::int64_t>(1, s.Limit);
  std::int64_t cursor = s.Cursor;
  std::int64_t read = 0;
  for (;;) {
    if (read >= kLogScanBudget) {
      out.Partial = true;
      return out;
    }
    std::vector<ProjectLogLine> chunk =
        internal::scanProjectLogLines(pageRows(q, src, cond, s, cursor, kLogScanChunk));
    read += static_cast<std::int64_t>(chunk.size());
    for (ProjectLogLine& l : chunk) {
      cursor = l.Line.ID;
      if (!s.Filter.Query.MatchKeys(l.Line.Keys)) continue;
      ++out.Total;
      if (static_cast<std::int64_t>(out.Lines.size()) < limit) {
        out.Lines.push_back(std::move(l));
      } else if (out.Next == 0) {
        out.Next = out.Lines.back().Line.ID;
        if (s.SkipTotal) return out;
      }
    }
    if (static_cast<std::int64_t>(chunk.size()) < kLogScanChunk) return out;
  }
}

}  // namespace

LogSearchResult Store::SearchLogs(const base::Context& ctx, const LogSearch& s) {
  return internal::runBounded(*db_, *dialect_, ctx, [&](dialect::Executor& q) {
    const bool by_id = internal::readsByID(q, *dialect_, s);
    const internal::LogCond cond = internal::searchCond(*dialect_, s, by_id);
    const LogSource src = LogSource::For(q, s, by_id);
    return s.Filter.Query.HasKeyTerms() ? searchWithKeys(q, src, cond, s) : searchSQL(q, src, cond, s);
  });
}

}  // namespace vn::store
