// Rule mutes as the store answers them. A mute silences a rule's alert
// notifications until its end; the rule itself keeps working. The reads are
// operations of Store (RuleMutes).
//
//   std::map<std::string, RuleMute> live = store.RuleMutes("web", now);
//   if (auto it = live.find(rule.name); it != live.end()) info.MutedUntil = it->second.Until;
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "valid/record.h"

namespace vn::store {

struct RuleMute {
  std::string Rule;
  std::int64_t Until = 0;      // Unix seconds; live while later than now
  std::string CreatedBy;       // account ID of who set it last; empty: unknown
  std::int64_t CreatedAt = 0;  // Unix seconds of the latest setting

  static const valid::Fields<RuleMute>& Describe();
  bool operator==(const RuleMute&) const = default;
};

}  // namespace vn::store
