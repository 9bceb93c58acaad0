// The registry of shared reports: public identifier -> tenant, so the public
// page finds a report's store without opening every tenant's.
#include <optional>
#include <set>
#include <string>

#include "control/public_reports.h"

#include "control/control.h"
#include "dialect/database.h"

namespace vn::control {

void RegisterPublicReport(Control& c, const std::string& public_uuid, const std::string& tenant_id,
                          std::int64_t now) {
  // The row is keyed on public_uuid, so registering an identifier twice throws on the insert.
  c.DB().Exec("INSERT INTO public_reports (public_uuid, tenant_id, created_at) VALUES (?, ?, ?)",
               {public_uuid, tenant_id, now});
}

void UnregisterPublicReport(Control& c, const std::string& public_uuid) {
  // Deleting an absent identifier affects no rows and is not treated as an error.
  c.DB().Exec("DELETE FROM public_reports WHERE public_uuid = ?", {public_uuid});
}

std::optional<std::string> TenantForPublicReport(Control& c, const std::string& public_uuid) {
  std::optional<dialect::Row> row =
      c.DB().QueryOne("SELECT tenant_id FROM public_reports WHERE public_uuid = ?", {public_uuid});
  // Only a missing row gives nullopt; a failed query throws instead.
  if (!row) return std::nullopt;
  return row->Text(0);
}

std::set<std::string> PublicReportUUIDs(Control& c, const std::string& tenant_id) {
  std::set<std::string> out;
  // Returned as a set, so each report in a listing can be checked without another query.
  for (const dialect::Row& row : c.DB().Query("SELECT public_uuid FROM public_reports WHERE tenant_id = ?", {tenant_id})) {
    out.insert(row.Text(0));
  }
  return out;
}

}  // namespace vn::control
