// Notices of window changes ("maintenance.scheduled", "maintenance.changed",
// "maintenance.cancelled") for the project's notification endpoints, and the
// event shape and filter test that project notices share.
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "dialect/database.h"
#include "store/maintenance.h"
#include "store/notices_internal.h"
#include "store/store.h"

namespace vn::store {
namespace {

// " until <end>" for a one-off window, ", repeating <rule>" for a recurring one.
std::string maintenanceUntil(const MaintenanceWindow& w) {
  std::string out;
  if (!w.ends_at.empty()) out += " until " + w.ends_at;
  if (!w.rrule.empty()) out += ", repeating " + w.rrule;
  return out;
}

}  // namespace

base::JsonValue noticeEvent(std::string_view event, std::string_view project, std::string_view rule,
                            std::string_view message, std::int64_t at, std::string_view kind) {
  using base::JsonValue;
  JsonValue p = JsonValue::Object();
  p.Add("event", JsonValue::String(event));
  p.Add("alert_id", JsonValue::String(""));
  p.Add("project", JsonValue::String(project));
  p.Add("rule", JsonValue::String(rule));
  p.Add("template_sha256", JsonValue::String(""));
  p.Add("state", JsonValue::String(""));
  p.Add("level", JsonValue::Int(0));
  p.Add("count", JsonValue::Int(0));
  p.Add("escalation_level", JsonValue::Int(0));
  p.Add("message", JsonValue::String(message));
  p.Add("at", JsonValue::Int(at));
  p.Add("identity", JsonValue::String(""));
  p.Add("kind", JsonValue::String(kind));
  return p;
}

std::string MaintenanceNoticeText(std::string_view event, const MaintenanceWindow& w, std::string_view by) {
  const std::string name = base::Quote(w.name);
  if (event == kMaintenanceCancelled) {
    return fmt::format("maintenance window {} cancelled by {}; paging resumes", name, by);
  }
  const std::string_view verb = event == kMaintenanceChanged ? "changed" : "scheduled";
  return fmt::format("maintenance window {} {} by {}: paging held from {} ({}){}", name, verb, by, w.starts_at,
                     w.timezone, maintenanceUntil(w));
}

std::string maintenanceNoticePayload(std::string_view project, std::string_view event, const MaintenanceWindow& w,
                                     std::string_view by, std::int64_t now) {
  using base::JsonValue;
  JsonValue p = noticeEvent(event, project, "", MaintenanceNoticeText(event, w, by), now, "maintenance");
  p.Add("window", JsonValue::String(w.name));
  p.Add("by", JsonValue::String(by));
  if (!w.starts_at.empty()) p.Add("starts_at", JsonValue::String(w.starts_at));
  if (!w.ends_at.empty()) p.Add("ends_at", JsonValue::String(w.ends_at));
  if (!w.timezone.empty()) p.Add("timezone", JsonValue::String(w.timezone));
  if (!w.rrule.empty()) p.Add("rrule", JsonValue::String(w.rrule));
  return base::EncodeJSON(p);
}

bool ruleNoticeAdmitted(std::string_view filter, std::string_view event) {
  if (filter.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = filter.find(',', start);
    const std::string_view entry =
        filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (entry == event || entry.starts_with("alert.")) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

void Store::AnnounceMaintenance(std::string_view project, std::string_view event, const MaintenanceWindow& window,
                                std::string_view by, std::int64_t now) {
  enqueueNotice(*db_, project, event, maintenanceNoticePayload(project, event, window, by, now), now);
}

void Store::enqueueNotice(dialect::Executor&, std::string_view, std::string_view, std::string_view, std::int64_t) {
  // The delivery queue is not built and no notification endpoint can be
  // created yet, so a notice has nobody to go to.
}

}  // namespace vn::store
