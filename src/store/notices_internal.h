// Store-internal: the shape shared by every project notice (maintenance and
// rule notices). A notice reads like an alert event whose alert fields are
// empty, so an endpoint that parses alert events parses notices too; each
// kind of notice appends its own keys after these.
//
//   base::JsonValue p = noticeEvent("rule.muted", "web", "errors", msg, now, "rule");
//   p.Add("muted_by", base::JsonValue::String(actor));
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "store/endpoints.h"

namespace vn::store {

// The payload document of `ev` (the alert-event keys, empty ones left out
// as the payload leaves them out); EncodeWebhookEvent writes it.
base::JsonValue webhookEventJSON(const WebhookEvent& ev);

// The alert-event keys of a notice, in their fixed order: event, alert_id
// (empty), project, rule, template_sha256 (empty), state (empty), level,
// count and escalation_level (0), message, at (Unix seconds), identity
// (empty), kind.
base::JsonValue noticeEvent(std::string_view event, std::string_view project, std::string_view rule,
                            std::string_view message, std::int64_t at, std::string_view kind);

}  // namespace vn::store
