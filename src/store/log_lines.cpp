// Stored log lines as read back, the reads of one line and its context, the
// retention status, the template tail, and the deletion of lines.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "dialect/database.h"
#include "store/store_internal.h"
#include "dialect/dialect.h"
#include "dialect/placeholders.h"
#include "store/log_internal.h"
#include "store/row_counts.h"
#include "store/logs.h"
#include "store/store.h"

namespace vn::store {
namespace internal {
namespace {

// Decoding failures leave the empty map or list: a line is answered even
// when its stored attributes are damaged.
void fillKeys(const std::optional<std::string>& json, std::map<std::string, std::string>& out) {
  // A NULL column returns before parsing, so the fresh map of a new LogLine stays empty.
  if (!json) return;
  try {
    base::JsonValue v = base::ParseJSONDocument(*json);
    // Only string-valued members are kept: {"a":"1","b":2} yields just a=1.
    for (const auto& m : v.Members()) {
      if (m.Value().kind() == base::JsonValue::Kind::kString) out[std::string(m.Key())] = std::string(m.Value().Text());
    }
  } catch (const base::Error&) {
    // Clearing after a throw also drops members copied before it, so a line never carries a
    // partial decoding.
    out.clear();
  }
}

void fillTags(const std::optional<std::string>& json, std::vector<std::string>& out) {
  if (!json) return;
  try {
    base::JsonValue v = base::ParseJSONDocument(*json);
    // Non-string items are skipped: ["a",1,"b"] gives a and b in stored order.
    for (const base::JsonValue& item : v.Items()) {
      if (item.kind() == base::JsonValue::Kind::kString) out.emplace_back(item.Text());
    }
  } catch (const base::Error&) {
    out.clear();
  }
}

}  // namespace

// Reads thirteen consecutive columns starting at offset i, in this order: id, source, level,
// message, template hash, created_at, keys JSON, tags JSON, secret flag, env, host, run, trace id.
// Any selected column list has to follow it. Callers that select a leading project column pass i =
// 1.
LogLine scanLogLine(const dialect::Row& row, std::size_t i) {
  LogLine l;
  l.ID = row.Int(i);
  l.Source = row.Text(i + 1);
  l.Level = row.Int(i + 2);
  l.Message = row.Text(i + 3);
  // A NULL template hash reads as the empty string, the same as an empty stored hash.
  l.TemplateSHA256 = row.OptText(i + 4).value_or("");
  l.CreatedAt = row.Int(i + 5);
  fillKeys(row.OptText(i + 6), l.Keys);
  fillTags(row.OptText(i + 7), l.Tags);
  // Any nonzero stored value counts as a warning.
  l.SecretWarning = row.Int(i + 8) != 0;
  l.Env = row.Text(i + 9);
  l.Host = row.Text(i + 10);
  l.Run = row.Text(i + 11);
  l.TraceID = row.Text(i + 12);
  return l;
}

std::vector<LogLine> scanLogLines(const dialect::Rows& rows) {
  std::vector<LogLine> out;
  out.reserve(rows.size());
  for (const dialect::Row& row : rows) out.push_back(scanLogLine(row, 0));
  return out;
}

std::vector<ProjectLogLine> scanProjectLogLines(const dialect::Rows& rows) {
  std::vector<ProjectLogLine> out;
  out.reserve(rows.size());
  // Column 0 is the project, so the line's own columns begin at 1.
  for (const dialect::Row& row : rows) out.push_back(ProjectLogLine{row.Text(0), scanLogLine(row, 1)});
  return out;
}

}  // namespace internal

std::optional<ProjectLogLine> Store::LogLineByID(std::int64_t id) {
  dialect::Rows rows =
      db_->Query("SELECT project, " + std::string(internal::kLogLineColumns) + " FROM logs WHERE id = ?", {id});
  // An unknown id gives no rows and an empty optional, not an error.
  if (rows.empty()) return std::nullopt;
  return internal::scanProjectLogLines(rows).front();
}

std::pair<std::vector<ProjectLogLine>, std::vector<ProjectLogLine>> Store::LogLineContext(
    std::string_view project, std::string_view source, std::int64_t id, int before, int after) {
  const std::string cols = "project, " + std::string(internal::kLogLineColumns);
  std::vector<ProjectLogLine> older;
  std::vector<ProjectLogLine> newer;
  // Both sides from one snapshot, on a reader beside the writer.
  dialect::ReadTx read = db_->BeginRead();
  // A count of zero or less skips the query and leaves that side empty.
  if (before > 0) {
    // The inner query takes the nearest `before` lines by descending id, and the outer one turns
    // them back to ascending order. Take a0..a5 with centre a3 and before 2: the inner query picks
    // a2, a1, and the caller gets a1, a2. Both sides therefore read oldest to newest, and the
    // strict id comparisons leave the centre line out.
    older = internal::scanProjectLogLines(read.Query(
        "SELECT " + cols + " FROM (SELECT " + cols +
            " FROM logs WHERE project = ? AND source = ? AND id < ? ORDER BY id DESC LIMIT ?) AS older_logs "
            "ORDER BY id ASC",
        {project, source, id, before}));
  }
  if (after > 0) {
    // The lines come in ascending id order, so LIMIT keeps the `after` lines closest to the
    // centre.
    newer = internal::scanProjectLogLines(
        read.Query("SELECT " + cols + " FROM logs WHERE project = ? AND source = ? AND id > ? ORDER BY id ASC LIMIT ?",
                   {project, source, id, after}));
  }
  return {std::move(older), std::move(newer)};
}

std::map<std::string, std::int64_t> Store::OldestKept(std::string_view project,
                                                      const std::vector<std::string>& sources) {
  std::map<std::string, std::int64_t> out;
  for (const std::string& source : sources) {
    dialect::Row row =
        db_->QueryRow("SELECT MIN(created_at) FROM logs WHERE project = ? AND source = ?", {project, source});
    // A source without lines makes MIN return NULL, so that source is absent from the map rather
    // than mapped to zero.
    if (std::optional<std::int64_t> t = row.OptInt(0)) out[source] = *t;
  }
  return out;
}

namespace {

// Whether the tenant holds its log quota or more; no read without a quota.
bool overLogQuotaNow(dialect::Database& db, std::int64_t max_logs) {
  // Reaching the quota exactly counts as over: MaxLogs 2 with two counted lines gives true. The
  // count takes no project, so the flag is the same for every project.
  if (max_logs <= 0) return false;
  return internal::countedRows(db, internal::CountedTable::kLogs) >= max_logs;
}

}  // namespace

LogRetention Store::RetentionStatus(std::string_view project, std::string_view source) {
  // COALESCE turns the NULL that SUM gives over no rows into 0, so an unknown project reads as 0
  // total and 0 retaining.
  std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN retain_logs != 0 THEN 1 ELSE 0 END), 0) FROM sources WHERE project = ?";
  std::vector<dialect::Value> args = {project};
  // An empty source counts every source of the project.
  if (!source.empty()) {
    sql += " AND name = ?";
    args.emplace_back(source);
  }
  dialect::Row row = db_->QueryRow(sql, args);
  LogRetention r;
  r.SourcesTotal = row.Int(0);
  r.SourcesRetaining = row.Int(1);
  r.OverQuota = overLogQuotaNow(*db_, internals().limitsNow().MaxLogs);
  return r;
}

std::map<std::string, LogRetention> Store::RetentionStatuses(const std::vector<std::string>& projects,
                                                             std::string_view source) {
  std::map<std::string, LogRetention> out;
  // Returning here avoids building an IN list with no placeholders.
  if (projects.empty()) return out;
  const bool over = overLogQuotaNow(*db_, internals().limitsNow().MaxLogs);
  // The pre-fill keeps projects that have no source rows, which GROUP BY never returns, with zero
  // counts and the shared quota flag. Duplicate project names collapse into one entry.
  for (const std::string& p : projects) out[p] = LogRetention{0, 0, over};
  std::string sql =
      "SELECT project, COUNT(*), COALESCE(SUM(CASE WHEN retain_logs != 0 THEN 1 ELSE 0 END), 0) FROM sources "
      "WHERE project IN (" +
      dialect::Placeholders(projects.size()) + ")";
  // The arguments keep the placeholder order: the projects first, then the optional source name.
  std::vector<dialect::Value> args(projects.begin(), projects.end());
  if (!source.empty()) {
    sql += " AND name = ?";
    args.emplace_back(source);
  }
  sql += " GROUP BY project";
  for (const dialect::Row& row : db_->Query(sql, args)) {
    // Rows come only for listed projects, which the pre-fill already holds, so only the counts are
    // overwritten and OverQuota stays.
    LogRetention& r = out[row.Text(0)];
    r.SourcesTotal = row.Int(1);
    r.SourcesRetaining = row.Int(2);
  }
  return out;
}

std::vector<LogLine> Store::LogTailLines(std::string_view project, std::string_view template_sha256, int limit) {
  // Newest first by created_at, with id breaking ties between lines that share a timestamp.
  return internal::scanLogLines(db_->Query("SELECT " + std::string(internal::kLogLineColumns) +
                                               " FROM logs WHERE project = ? AND template_sha256 = ? "
                                               "ORDER BY created_at DESC, id DESC LIMIT ?",
                                           {project, template_sha256, limit}));
}

std::vector<std::string> Store::LogTail(std::string_view project, std::string_view template_sha256, int limit) {
  std::vector<std::string> out;
  // The messages are moved out of the temporary lines, not copied.
  for (LogLine& l : LogTailLines(project, template_sha256, limit)) out.push_back(std::move(l.Message));
  return out;
}

bool Store::LogSourceExists(std::string_view project, std::string_view source) {
  return db_->QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?", {project, source}).has_value();
}

std::optional<std::string> Store::DeleteLogLine(std::int64_t id) {
  // Two statements without a transaction: a line deleted by someone else
  // in between is gone either way, and the caller's answer is the same.
  std::optional<dialect::Row> row = db_->QueryOne("SELECT project FROM logs WHERE id = ?", {id});
  // An unknown id returns before any DELETE is issued.
  if (!row) return std::nullopt;
  std::string project = row->Text(0);
  db_->Exec("DELETE FROM logs WHERE id = ?", {id});
  return project;
}

std::int64_t Store::DeleteSourceLogs(std::string_view project, std::string_view source, std::int64_t since,
                                     std::int64_t until) {
  // The range is half-open, [since, until): with lines at 5, 9 and 10, since 5 and until 10 delete
  // the first two and return 2.
  return db_
      ->Exec("DELETE FROM logs WHERE project = ? AND source = ? AND created_at >= ? AND created_at < ?",
             {project, source, since, until})
      .rows_affected;
}

}  // namespace vn::store
