// Helpers shared by the webhook module's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/endpoints.h"

namespace vn::webhook::testutil {

// 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kNow = 1767225600;

// An "alert.opened" event of the alert "a1" of rule "cpu" at kNow; level,
// count and the rest zero.
inline store::WebhookEvent AlertEvent(std::string_view project, std::string_view message) {
  store::WebhookEvent ev;
  ev.Event = "alert.opened";
  ev.AlertID = "a1";
  ev.Project = std::string(project);
  ev.Rule = "cpu";
  ev.Message = std::string(message);
  ev.At = kNow;
  ev.Kind = "event";
  return ev;
}

}  // namespace vn::webhook::testutil
