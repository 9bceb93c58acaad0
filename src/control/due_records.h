// Due records: when each tenant whose store is closed next has background
// work due, kept in the control database so that a start learns it without
// opening the store. The manager writes a tenant's record when it closes the
// store and deletes it before the store opens again, so a record only ever
// describes a closed store; a tenant without one (its store was open when
// the daemon stopped, or it predates the records) is visited once.
//
//   control::WireDueRecords(*control, *manager);   // at start, before any pass runs
//
// Thread-safety: the functions as Control (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::control {

class Control;
class Manager;

// One tenant's record.
struct DueRecord {
  std::string TenantID;
  // Unix seconds from which some pass needs the tenant (0: at once);
  // nullopt: none before a request uses the store.
  std::optional<std::int64_t> Next;
  bool operator==(const DueRecord&) const = default;
};

// Every record, in tenant order. Throws the database's error.
std::vector<DueRecord> DueRecords(Control& c);

// Writes (or replaces) the records in one transaction. Throws the
// database's error; then none of them was written.
void WriteDueRecords(Control& c, const std::vector<DueRecord>& records);

// Deletes the tenant's record (nothing when it has none). Throws the
// database's error.
void ClearDueRecord(Control& c, std::string_view tenant_id);

// Seeds the manager's schedule from the records and has the manager keep
// them from now on (SetDueRecords). Throws the database's error from the
// read; the manager is then left without records, and every tenant is
// visited once, as without them. Control must outlive the manager's use.
void WireDueRecords(Control& c, Manager& m);

}  // namespace vn::control
