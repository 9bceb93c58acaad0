/*
 * Checks notice texts for each event, the exact key order of a payload, and which endpoint filters
 * admit project notices.
 */
#include "store/maintenance.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::store {
namespace {

MaintenanceWindow OneOffWindow() {
  MaintenanceWindow w;
  w.id = "mw_0123456789abcdef";
  // The embedded quotes show that base::Quote escapes them inside the quoted name.
  w.name = "db \"upgrade\"";
  w.timezone = "Europe/Berlin";
  w.starts_at = "2026-03-01T02:00";
  w.ends_at = "2026-03-01T04:00";
  return w;
}

MaintenanceWindow WeeklyWindow() {
  MaintenanceWindow w;
  w.name = "patch day";
  w.timezone = "UTC";
  w.starts_at = "2026-03-02T02:00";
  w.duration_minutes = 60;
  w.rrule = "FREQ=WEEKLY";
  return w;
}

TEST(MaintenanceNoticeText, ByEvent) {
  EXPECT_EQ(MaintenanceNoticeText(kMaintenanceScheduled, OneOffWindow(), "ops@example.com"),
            "maintenance window \"db \\\"upgrade\\\"\" scheduled by ops@example.com: paging held from "
            "2026-03-01T02:00 (Europe/Berlin) until 2026-03-01T04:00");
  EXPECT_EQ(MaintenanceNoticeText(kMaintenanceChanged, WeeklyWindow(), "API key"),
            "maintenance window \"patch day\" changed by API key: paging held from 2026-03-02T02:00 (UTC), "
            "repeating FREQ=WEEKLY");
  EXPECT_EQ(MaintenanceNoticeText(kMaintenanceCancelled, WeeklyWindow(), "ops@example.com"),
            "maintenance window \"patch day\" cancelled by ops@example.com; paging resumes");
}

TEST(MaintenanceNoticePayload, KeysInOrder) {
  // WeeklyWindow has no end, so the payload carries no ends_at key.
  EXPECT_EQ(maintenanceNoticePayload("web", kMaintenanceScheduled, WeeklyWindow(), "API key", 1700000000),
            R"({"event":"maintenance.scheduled","alert_id":"","project":"web","rule":"","template_sha256":"",)"
            R"("state":"","level":0,"count":0,"escalation_level":0,"message":"maintenance window \"patch day\" )"
            R"(scheduled by API key: paging held from 2026-03-02T02:00 (UTC), repeating FREQ=WEEKLY",)"
            R"("at":1700000000,"identity":"","kind":"maintenance","window":"patch day","by":"API key",)"
            R"("starts_at":"2026-03-02T02:00","timezone":"UTC","rrule":"FREQ=WEEKLY"})");
}

TEST(RuleNoticeAdmitted, Filters) {
  struct Case {
    std::string filter, event;
    bool admitted;
  };
  const Case cases[] = {
      {"", "maintenance.scheduled", true},
      {"maintenance.scheduled", "maintenance.scheduled", true},
      {"maintenance.changed", "maintenance.scheduled", false},
      {"incident.alerts_resolved", "rule.muted", false},
      {"incident.alerts_resolved,alert.opened", "maintenance.cancelled", true},
      {"alert.", "rule.muted", true},
      {" alert.opened", "rule.muted", false},         // blanks are kept
      {"rule.muted ,x", "rule.muted", false},
      {"x,,rule.muted", "rule.muted", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ruleNoticeAdmitted(c.filter, c.event), c.admitted) << "[" << c.filter << "] " << c.event;
  }
}

}  // namespace
}  // namespace vn::store
