// The static rule records and the three pattern lists the rule table is
// derived from.
//
// Thread-safety: immutable after first use.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace vn::authz::internal {

struct StaticRule {
  std::string_view pattern;
  std::string_view min;   // least built-in role
  std::string_view perm;  // empty: none needed
  bool self_only;
};

// The 182 records, one per pattern.
const std::vector<StaticRule>& StaticRules();
// The patterns that name one object, with its kind.
const std::vector<std::pair<std::string_view, std::string_view>>& ObjectRoutes();
// The patterns refused to project-limited members.
const std::vector<std::string_view>& UnrestrictedOnly();
// The team-wide reads whose answers are filtered to the caller's projects.
const std::vector<std::string_view>& GrantReads();

}  // namespace vn::authz::internal
