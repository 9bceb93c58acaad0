// Rule mutes as the store answers them. A mute silences a rule's alert
// notifications until its end, at most 90 days ahead; the rule itself keeps
// working. The writes and reads are operations of Store (SetRuleMute,
// ClearRuleMute, RuleMutes); setting and clearing a mute queue the rule
// notices "rule.muted" and "rule.unmuted" to the project's endpoints.
//
//   std::map<std::string, RuleMute> live = store.RuleMutes("web", now);
//   if (auto it = live.find(rule.name); it != live.end()) info.MutedUntil = it->second.Until;
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "valid/record.h"

namespace vn::store {

// "store: mute must end in the future and within 90 days": SetRuleMute with
// an end at or before now, or more than 90 days after it.
extern const base::Error ErrMuteRange;

// The longest mute: an end exactly this far ahead is accepted.
inline constexpr std::int64_t kMaxMuteSeconds = 90 * 86400;

// The rule notices.
inline constexpr std::string_view kRuleMuted = "rule.muted";
inline constexpr std::string_view kRuleUnmuted = "rule.unmuted";

struct RuleMute {
  std::string Rule;
  std::int64_t Until = 0;      // Unix seconds; live while later than now
  std::string CreatedBy;       // account ID of who set it last; empty: unknown
  std::int64_t CreatedAt = 0;  // Unix seconds of the latest setting

  static const valid::Fields<RuleMute>& Describe();
  bool operator==(const RuleMute&) const = default;
};

// The encoded notice `event` about the rule's mute: the alert-event keys
// (alert fields empty, kind "rule", at `now`) with the message
// "<rule> muted by <actor> until <end, RFC 3339 UTC>" for "rule.muted" and
// "<rule> unmuted by <actor>" otherwise, then muted_by and muted_until
// (Unix seconds; omitted when 0).
std::string ruleMuteNoticePayload(std::string_view project, std::string_view rule, std::string_view event,
                                  std::string_view actor, std::int64_t until, std::int64_t now);

}  // namespace vn::store
