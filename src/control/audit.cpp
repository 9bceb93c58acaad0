#include <optional>

#include "control/control.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/read_scope.h"

namespace vn::control {

void Control::Audit(const std::string& tenant_id, const std::string& actor, const std::string& action,
                    const std::string& detail, std::int64_t now) {
  db_->Exec("INSERT INTO audit_log (id, tenant_id, actor, action, detail, created_at) VALUES (?, ?, ?, ?, ?, ?)",
            {credential::randomHex(8), tenant_id, actor, action, detail, now});
}

std::vector<AuditEntry> Control::ListAudit(const std::string& tenant_id, const std::string& cursor,
                                           const std::string& action, int limit) {
  std::string sql = "SELECT id, actor, action, detail, created_at FROM audit_log WHERE tenant_id = ?";
  std::vector<dialect::Value> args = {tenant_id};
  // A team's log grows without bound, and every tenant's shares one table:
  // its pages are read on a reader, beside the sign-ins and writes of the
  // control database's own connection (in the caller's snapshot, if any).
  dialect::ReadScope snapshot(*db_);
  dialect::Executor& q = dialect::ReadScope::On(*db_);
  if (!cursor.empty()) {
    std::optional<dialect::Row> at =
        q.QueryOne("SELECT created_at, id FROM audit_log WHERE tenant_id = ? AND id = ?", {tenant_id, cursor});
    if (!at) return {};
    sql += " AND (created_at < ? OR (created_at = ? AND id < ?))";
    args.insert(args.end(), {at->Int(0), at->Int(0), at->Text(1)});
  }
  if (!action.empty()) {
    sql += " AND action = ?";
    args.emplace_back(action);
  }
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  args.emplace_back(static_cast<std::int64_t>(limit));
  std::vector<AuditEntry> out;
  for (const dialect::Row& r : q.Query(sql, args)) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4)});
  }
  return out;
}

std::vector<std::string> Control::DistinctAuditActions(const std::string& tenant_id) {
  std::vector<std::string> out;
  dialect::ReadScope snapshot(*db_);
  for (const dialect::Row& r : dialect::ReadScope::On(*db_).Query(
           "SELECT DISTINCT action FROM audit_log WHERE tenant_id = ? ORDER BY action", {tenant_id})) {
    out.push_back(r.Text(0));
  }
  return out;
}

void Control::OweDeparture(const std::string& tenant_id, const std::string& account_id, std::int64_t now) {
  db_->Exec(
      "INSERT INTO departures_owed (tenant_id, account_id, owed_since) "
      "SELECT CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS BIGINT) "
      "WHERE NOT EXISTS (SELECT 1 FROM departures_owed WHERE tenant_id = ? AND account_id = ?)",
      {tenant_id, account_id, now, tenant_id, account_id});
}

std::vector<OwedDeparture> Control::OwedDepartures() {
  std::vector<OwedDeparture> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT tenant_id, account_id, owed_since FROM departures_owed ORDER BY owed_since, tenant_id, account_id")) {
    out.push_back({r.Text(0), r.Text(1), r.Int(2)});
  }
  return out;
}

void Control::SettleDeparture(const std::string& tenant_id, const std::string& account_id) {
  db_->Exec("DELETE FROM departures_owed WHERE tenant_id = ? AND account_id = ?", {tenant_id, account_id});
}

}  // namespace vn::control
