// The incidents a status page lists: published, publishable reports with a
// component on the page, each with its public updates and public stage.
//
//   for (const PageIncident& i : PageIncidents(store, page_id, now - 14 * 86400)) ...
//   std::optional<PageIncident> one = PageIncidentByUUID(store, page_id, uuid);
//
// Thread-safety: plain values; the reads are as thread-safe as Store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::store {

class Store;

// Updates in the view of one incident, and their byte budget (titles plus
// HTML); the newest update is always kept.
inline constexpr std::int64_t PageIncidentUpdateMax = 20;
inline constexpr std::int64_t PageIncidentHTMLMax = 262144;

struct PageUpdate {
  std::string Title;
  std::string ContentHTML;
  std::string Stage;  // "resolved" for a resolution entry
  std::int64_t At = 0;  // occurred_at when set, else created_at
};

struct PageIncident {
  std::string PublicUUID;
  std::string Title;
  std::string State;  // "open" or "resolved"
  std::string Stage;  // from the public entries alone
  std::int64_t StartedAt = 0;
  std::int64_t ResolvedAt = 0;
  std::map<std::string, std::string> Impacts;  // component on this page -> impact
  std::vector<PageUpdate> Updates;            // oldest first
};

// Open incidents, and those resolved (as "resolved") at or after `since`,
// newest start first, each with its latest public update. Throws the
// database error.
std::vector<PageIncident> PageIncidents(Store& st, std::string_view page_id, std::int64_t since);
// One incident of the page by its public identifier, at any age, with up
// to 20 public updates; nullopt when the page does not list it.
std::optional<PageIncident> PageIncidentByUUID(Store& st, std::string_view page_id, std::string_view public_uuid);

}  // namespace vn::store
