// The registry of shared reports in the control database: a report is
// readable on its public page exactly while its public identifier is
// registered here for the tenant whose store holds it, so the page finds
// that store without opening every tenant's.
//
//   control::RegisterPublicReport(c, uuid, tenant_id, now);
//   std::optional<std::string> tid = control::TenantForPublicReport(c, uuid);
//
// Thread-safety: as Control.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace vn::control {

class Control;

// Registers `public_uuid` for `tenant_id`. Throws the storage error, also
// for an identifier already registered (its primary key).
void RegisterPublicReport(Control& c, const std::string& public_uuid, const std::string& tenant_id,
                          std::int64_t now);
// Removes the registration; an absent one is no error. Throws the storage error.
void UnregisterPublicReport(Control& c, const std::string& public_uuid);
// The tenant that registered `public_uuid`; nullopt when none did. Throws
// the storage error, so a failed read is never taken for "not shared".
std::optional<std::string> TenantForPublicReport(Control& c, const std::string& public_uuid);
// Every public identifier registered for `tenant_id`, in one read (a list
// of reports asks of each whether it is shared). Throws the storage error.
std::set<std::string> PublicReportUUIDs(Control& c, const std::string& tenant_id);

}  // namespace vn::control
