/*
 * Reads alert rows into AlertSnapshot values. It provides the select text shared by snapshot
 * queries, the row scanner that maps its 17 columns by position, and the two Store reads built on
 * them. The Describe tables give the JSON names used when snapshots are encoded. A ",omitempty"
 * suffix leaves that key out when the field is empty, as the tests show for identifiers and page
 * accounts.
 */
#include "store/alerts.h"

#include <string>

#include "base/log.h"
#include "dialect/database.h"
#include "dialect/read_scope.h"
#include "store/alerts_internal.h"
#include "store/store.h"

namespace vn::store {

const valid::Fields<AlertReporter>& AlertReporter::Describe() {
  // Built once, on the first call; the encoded keys follow this order, as the tests' expected JSON
  // shows.
  static const valid::Fields<AlertReporter> fields{
      {&AlertReporter::Source, "source"},
      {&AlertReporter::Count, "count"},
      {&AlertReporter::FirstSeen, "first_seen"},
      {&AlertReporter::LastSeen, "last_seen"},
  };
  return fields;
}

const valid::Fields<AlertSnapshot>& AlertSnapshot::Describe() {
  static const valid::Fields<AlertSnapshot> fields{
      {&AlertSnapshot::ID, "id"},
      {&AlertSnapshot::Project, "project"},
      {&AlertSnapshot::Rule, "rule"},
      {&AlertSnapshot::State, "state"},
      {&AlertSnapshot::Level, "level"},
      {&AlertSnapshot::Count, "count"},
      {&AlertSnapshot::EscalationLevel, "escalation_level"},
      {&AlertSnapshot::Investigate, "investigate"},
      {&AlertSnapshot::Template, "template"},
      {&AlertSnapshot::LastMessage, "last_message"},
      {&AlertSnapshot::FirstSeen, "first_seen"},
      {&AlertSnapshot::LastSeen, "last_seen"},
      {&AlertSnapshot::UpdatedSeq, "updated_seq"},
      {&AlertSnapshot::Identifiers, "identifiers,omitempty"},
      {&AlertSnapshot::PageAccounts, "page_accounts,omitempty"},
      {&AlertSnapshot::Kind, "kind"},
      {&AlertSnapshot::Source, "source,omitempty"},
      {&AlertSnapshot::ReportedBy, "reported_by,omitempty"},
      {&AlertSnapshot::RecentCounts, "recent_counts"},
      {&AlertSnapshot::LastNotifiedAt, "last_notified_at"},
      {&AlertSnapshot::NextEscalationAt, "next_escalation_at"},
  };
  return fields;
}

std::string snapshotSelect() {
  std::string sql = "SELECT ";
  sql.append(kSnapshotColumns);
  sql.append(kSnapshotFrom);
  return sql;
}

AlertSnapshot scanSnapshot(const dialect::Row& row) {
  AlertSnapshot s;
  // Positions 0 to 16 follow kSnapshotColumns, and a change to either must change both.
  s.ID = row.Text(0);
  s.Project = row.Text(1);
  s.Rule = row.Text(2);
  s.State = row.Text(3);
  s.Level = row.Int(4);
  s.Count = row.Int(5);
  s.EscalationLevel = row.Int(6);
  s.Investigate = row.Bool(7);
  s.Template = row.Text(8);
  s.LastMessage = row.Text(9);
  s.FirstSeen = row.Int(10);
  s.LastSeen = row.Int(11);
  s.UpdatedSeq = row.Int(12);
  std::optional<std::string> identifiers = row.OptText(13);
  std::optional<std::string> page_accounts = row.OptText(14);
  std::optional<std::string> origin_kind = row.OptText(15);
  std::optional<std::string> origin_source = row.OptText(16);
  // With no origin row, the left join yields a NULL kind. A NULL or empty kind keeps Kind at its
  // default "event" and leaves Source empty.
  if (origin_kind && !origin_kind->empty()) {
    s.Kind = *origin_kind;
    s.Source = origin_source.value_or("");
  }
  // A column that no longer decodes costs only that field: failing the row
  // would fail every read that returns it (the pull feed could never pass
  // it), so the alert is answered without the field and the damage logged.
  if (identifiers && !identifiers->empty()) {
    try {
      valid::Decode(*identifiers, s.Identifiers);
    } catch (const base::Error& e) {
      // Cleared so that entries decoded before the failure are not answered, as in
      // {"a":"x","n":1}.
      s.Identifiers.clear();
      base::Log("store: alert {}: identifiers answered empty: {}", s.ID, e.what());
    }
  }
  if (page_accounts && !page_accounts->empty()) {
    try {
      valid::Decode(*page_accounts, s.PageAccounts);
    } catch (const base::Error& e) {
      s.PageAccounts.clear();
      base::Log("store: alert {}: page accounts answered empty: {}", s.ID, e.what());
    }
  }
  return s;
}

std::vector<std::string> scanIDs(const dialect::Rows& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const dialect::Row& r : rows) ids.push_back(r.Text(0));
  return ids;
}

std::optional<AlertSnapshot> Store::Alert(std::string_view id) {
  // Query errors propagate; only a missing row answers nullopt.
  std::optional<dialect::Row> row =
      dialect::ReadScope::On(*db_).QueryOne(snapshotSelect() + " WHERE a.id = ?", {dialect::Value(id)});
  if (!row) return std::nullopt;
  return scanSnapshot(*row);
}

std::vector<RecentAlert> Store::OpenAndRecentAlerts(std::string_view project, std::int64_t since,
                                                    std::int64_t limit) {
  // A limit of zero or below answers empty without running a query.
  if (limit <= 0) return {};
  std::string sql = "SELECT ";
  sql.append(kSnapshotColumns);
  sql.append(", a.resolved_at");
  sql.append(kSnapshotFrom);
  // Open alerts always qualify. Resolved ones qualify only when resolved at or after since: since
  // 300 keeps one resolved at 300 and drops one resolved at 10.
  sql.append(" WHERE (a.state <> 'resolved' OR a.resolved_at >= ?)");
  std::vector<dialect::Value> args{dialect::Value(since)};
  // An empty project reads every project.
  if (!project.empty()) {
    sql.append(" AND a.project = ?");
    args.emplace_back(project);
  }
  // Unresolved alerts sort before resolved ones, then the most recently seen come first. id breaks
  // ties, so the limit cuts at a stable place.
  sql.append(
      " ORDER BY CASE WHEN a.state = 'resolved' THEN 1 ELSE 0 END, a.last_seen DESC, a.id ASC LIMIT ?");
  args.emplace_back(limit);
  // Resolved alerts reach back a long way: a long read, on a reader.
  dialect::ReadScope snapshot(*db_);
  dialect::Rows rows = dialect::ReadScope::On(*db_).Query(sql, std::span<const dialect::Value>(args));
  std::vector<RecentAlert> out;
  out.reserve(rows.size());
  for (const dialect::Row& r : rows) {
    RecentAlert ra;
    ra.Alert = scanSnapshot(r);
    // resolved_at is column 17, right after the snapshot columns. Its NULL for an unresolved alert
    // reads as 0.
    ra.ResolvedAt = r.OptInt(17).value_or(0);
    out.push_back(std::move(ra));
  }
  return out;
}

}  // namespace vn::store
