/*
 * Keeps per-tenant due times in the tenant_due table: one row per tenant, with next_at NULL
 * meaning nothing is due before a request. WireDueRecords seeds the manager's DueWork from the
 * stored rows, then gives the manager callbacks that write records in a single transaction and
 * clear a single record.
 */
#include "control/due_records.h"

#include "control/control.h"
#include "control/manager.h"
#include "dialect/database.h"

namespace vn::control {

std::vector<DueRecord> DueRecords(Control& c) {
  std::vector<DueRecord> out;
  for (const dialect::Row& r : c.DB().Query("SELECT tenant_id, next_at FROM tenant_due ORDER BY tenant_id")) {
    // A NULL next_at becomes nullopt, which Seed treats as not due until a touch.
    out.push_back({r.Text(0), r.IsNull(1) ? std::nullopt : std::optional<std::int64_t>(r.Int(1))});
  }
  return out;
}

void WriteDueRecords(Control& c, const std::vector<DueRecord>& records) {
  // An empty batch returns before starting a transaction.
  if (records.empty()) return;
  dialect::Tx tx = c.DB().Begin();
  for (const DueRecord& r : records) {
    tx.Exec(
        "INSERT INTO tenant_due (tenant_id, next_at) VALUES (?, ?) "
        "ON CONFLICT (tenant_id) DO UPDATE SET next_at = excluded.next_at",
        {r.TenantID, r.Next});
  }
  tx.Commit();
}

void ClearDueRecord(Control& c, std::string_view tenant_id) {
  c.DB().Exec("DELETE FROM tenant_due WHERE tenant_id = ?", {tenant_id});
}

void WireDueRecords(Control& c, Manager& m) {
  for (const DueRecord& r : DueRecords(c)) m.Due().Seed(r.TenantID, r.Next);
  // Both callbacks capture `c` by reference, so the Control must stay alive while the manager can
  // still call them.
  m.SetDueRecords([&c](const std::vector<DueRecord>& records) { WriteDueRecords(c, records); },
                  [&c](const std::string& tenant_id) { ClearDueRecord(c, tenant_id); });
}

}  // namespace vn::control
