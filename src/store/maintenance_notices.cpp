// Notices of window changes ("maintenance.scheduled", "maintenance.changed",
// "maintenance.cancelled") for the project's notification endpoints.
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "dialect/database.h"
#include "store/maintenance.h"
#include "store/notices_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// " until <end>" for a one-off window, ", repeating <rule>" for a recurring one.
std::string maintenanceUntil(const MaintenanceWindow& w) {
  std::string out;
  // A window with both an end and a rule gets both parts, and one with neither gets an empty
  // suffix.
  if (!w.ends_at.empty()) out += " until " + w.ends_at;
  if (!w.rrule.empty()) out += ", repeating " + w.rrule;
  return out;
}

}  // namespace

std::string MaintenanceNoticeText(std::string_view event, const MaintenanceWindow& w, std::string_view by) {
  const std::string name = base::Quote(w.name);
  if (event == kMaintenanceCancelled) {
    return fmt::format("maintenance window {} cancelled by {}; paging resumes", name, by);
  }
  // Any event other than cancelled or changed reads as "scheduled".
  const std::string_view verb = event == kMaintenanceChanged ? "changed" : "scheduled";
  return fmt::format("maintenance window {} {} by {}: paging held from {} ({}){}", name, verb, by, w.starts_at,
                     w.timezone, maintenanceUntil(w));
}

std::string maintenanceNoticePayload(std::string_view project, std::string_view event, const MaintenanceWindow& w,
                                     std::string_view by, std::int64_t now) {
  using base::JsonValue;
  // noticeEvent supplies the common outbound keys with the text as the message. The window keys
  // are appended after them, in this order.
  JsonValue p = noticeEvent(event, project, "", MaintenanceNoticeText(event, w, by), now, "maintenance");
  p.Add("window", JsonValue::String(w.name));
  p.Add("by", JsonValue::String(by));
  // Empty fields are left out, so a recurring window's payload has no ends_at.
  if (!w.starts_at.empty()) p.Add("starts_at", JsonValue::String(w.starts_at));
  if (!w.ends_at.empty()) p.Add("ends_at", JsonValue::String(w.ends_at));
  if (!w.timezone.empty()) p.Add("timezone", JsonValue::String(w.timezone));
  if (!w.rrule.empty()) p.Add("rrule", JsonValue::String(w.rrule));
  return base::EncodeJSON(p);
}

void Store::AnnounceMaintenance(std::string_view project, std::string_view event, const MaintenanceWindow& window,
                                std::string_view by, std::int64_t now) {
  // The payload is built here at announce time and queued for the project's endpoints through
  // enqueueNotice.
  internals().enqueueNotice(*db_, project, event, maintenanceNoticePayload(project, event, window, by, now), now);
}

}  // namespace vn::store
