// Object caps: fixed limits, the same for every tenant and plan, on how many
// objects of one kind one container may hold (rules per project, overrides
// per schedule, status pages per tenant, ...). A cap is counted inside the
// transaction that inserts the object, after the container's row lock, so
// two concurrent creations cannot both pass it.
//
//   // in a write transaction that already holds the project row:
//   rulesPerProjectCap(project).check(tx);              // throws QuotaError at 500
//   // or, for a plain insert, a transaction of its own:
//   insertUnderCap(project, "INSERT INTO reports ...", args, reportsPerProjectCap(project));
//
// Refusal: QuotaError with Limit() = the cap's name and Message() =
// "a <scope> may hold at most <max> <noun> and <count> exist".
//
// Thread-safety: a cap is a plain value; check runs on the caller's
// transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/value.h"

namespace vn::dialect {
class Tx;
}  // namespace vn::dialect

namespace vn::store {

struct ObjectCap {
  std::string limit;                // the limit's name reported to clients
  std::int64_t max = 0;             // creation is refused when the count is at or above it
  std::string scope;                // the container's word: "project", "schedule", "tenant", ...
  std::string noun;                 // the objects' plural words
  std::string count;                // SQL reading one integer: the objects of the container
  std::vector<dialect::Value> args;  // `count`'s arguments for this use

  // Runs `count` in `tx` and passes when it is below `max`. Throws
  // QuotaError at or above it, or the database error unchanged.
  void check(dialect::Tx& tx) const;
};

// The caps. Each takes the arguments of its count; `now` is Unix seconds.
ObjectCap rulesPerProjectCap(std::string_view project);                       // 500
ObjectCap sourcesPerProjectCap(std::string_view project);                     // 200
ObjectCap schedulesPerProjectCap(std::string_view project);                   // 50
// Counts only overrides that end after `now`: past ones never block.
ObjectCap overridesPerScheduleCap(std::string_view schedule_id, std::int64_t now);  // 500
// Counts live windows with an occurrence ending after `now`, or with none.
ObjectCap maintenanceWindowsPerProjectCap(std::string_view project, std::int64_t now);  // 100
// Plain webhooks, typed integrations and the relay row together.
ObjectCap integrationsPerProjectCap(std::string_view project);                // 50
ObjectCap reportsPerProjectCap(std::string_view project);                     // 200
// Incidents without a project.
ObjectCap teamIncidentsCap();                                                 // 5000
ObjectCap entriesPerReportCap(std::string_view report_id);                    // 1000
ObjectCap statusPagesCap();                                                   // 20
ObjectCap sharedViewsCap();                                                   // 500
// The member's private views. The views feature appends
// "; delete one to save another" to this cap's refusal message.
ObjectCap privateViewsCap(std::string_view account_id);                       // 100

// The message-template cap of ingest: templates of all projects together.
inline constexpr std::int64_t kMaxTemplates = 10000;

}  // namespace vn::store
