// Reports as the reports API and the public page see them: the operations
// on a tenant store's reports and their records. A report is the base row
// of every incident (store/incidents.h); its JSON record is IncidentReport.
// Operations taking a project are scoped by it: a report of another project
// is not found. A missing row is an empty answer; a storage failure is
// thrown, never taken for a missing row.
//
//   store::NewReport in{.Project = "web", .Title = "x", .PublicUUID = store::NewPublicUUID()};
//   std::string id = store::CreateReport(st, in, now);   // number 0 until NumberIncident
//
// Thread-safety: plain values; the operations are as thread-safe as Store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/incidents.h"

namespace vn::store {

// What CreateReport writes. Title and description are sanitised as every
// incident text; the password hash is stored as given ("" for none).
struct NewReport {
  std::string Project{};
  std::string AlertID{};
  std::string Title{};
  std::string Description{};
  std::string PublicUUID{};
  std::string PasswordHash{};
  std::string CreatedBy{};
};

// A report found by its public identifier (never answered as JSON).
struct PublicReport {
  std::string ID;
  std::string PublicUUID;  // as stored: what links to the report are built from
  std::string Title;  // stored sanitised: already HTML-escaped text
  std::string Description;
  std::string PasswordHash;  // "" when the report has no view password
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

// One entry as the public page shows it.
struct PublicEntry {
  std::string Title;  // stored sanitised: already HTML-escaped text
  std::string EntryType;
  std::string ContentHTML;  // sanitised when written
};

class Store;

// Inserts an open report without a number under max_reports_per_project.
// Throws the QuotaError or the storage error.
std::string CreateReport(Store& st, const NewReport& in, std::int64_t now);
// Gives report `id` the next incident number (never one given before) if it
// has none, and queues the issue jobs of an opened incident; answers the
// number. Throws ErrIncidentNotFound or the storage error.
std::int64_t NumberIncident(Store& st, std::string_view id, std::int64_t now);
std::optional<IncidentReport> GetReport(Store& st, std::string_view project, std::string_view id);
// Newest first.
std::vector<IncidentReport> ListReports(Store& st, std::string_view project);
// Replaces title and description; `password_hash` present replaces the
// hash ("" clears it). False when there is no such report.
bool UpdateReport(Store& st, std::string_view project, std::string_view id, std::string_view title,
                  std::string_view description, const std::optional<std::string>& password_hash, std::int64_t now);
// Sets a new public identifier in one transaction; answers the old one,
// nullopt when there is no such report.
std::optional<std::string> RotateReportUUID(Store& st, std::string_view project, std::string_view id,
                                            std::string_view new_uuid, std::int64_t now);
// Deletes the report and everything that hangs on it in one transaction
// and raises the number high-water mark to its number; answers its public
// identifier, nullopt when there is no such report.
std::optional<std::string> DeleteReport(Store& st, std::string_view project, std::string_view id);
std::optional<PublicReport> ReportByUUID(Store& st, std::string_view public_uuid);
// The report's public entries by occurrence (occurred_at, else created_at),
// then ID.
std::vector<PublicEntry> PublicEntries(Store& st, std::string_view report_id);
// Whether the report has at least one public entry.
bool HasPublicEntry(Store& st, std::string_view report_id);

}  // namespace vn::store
