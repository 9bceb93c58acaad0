#include "store/mutes.h"

#include <map>
#include <optional>
#include <string>

#include "dialect/database.h"
#include "store/store.h"

namespace vn::store {

const valid::Fields<RuleMute>& RuleMute::Describe() {
  static const valid::Fields<RuleMute> fields{
      {&RuleMute::Rule, "rule"},
      {&RuleMute::Until, "until"},
      {&RuleMute::CreatedBy, "created_by,omitempty"},
      {&RuleMute::CreatedAt, "created_at"},
  };
  return fields;
}

std::map<std::string, RuleMute> Store::RuleMutes(std::string_view project, std::int64_t now) {
  std::map<std::string, RuleMute> out;
  for (const dialect::Row& r :
       db_->Query("SELECT rule, until, created_by, created_at FROM rule_mutes WHERE project = ? AND until > ?",
                  {dialect::Value(project), dialect::Value(now)})) {
    RuleMute m{r.Text(0), r.Int(1), r.Text(2), r.Int(3)};
    out.emplace(m.Rule, std::move(m));
  }
  return out;
}

bool Store::ruleMuted(dialect::Executor& q, std::string_view project, std::string_view rule, std::int64_t now) {
  std::optional<dialect::Row> row =
      q.QueryOne("SELECT until FROM rule_mutes WHERE project = ? AND rule = ?", {project, rule});
  if (row && row->Int(0) > now) return true;
  // An ended mute stays stored until it is cleared; it no longer mutes, but
  // a window may still cover the rule.
  return ruleInMaintenance(q, project, rule, now);
}

bool Store::ruleMutedNow(std::string_view project, std::string_view rule, std::int64_t now) {
  return ruleMuted(*db_, project, rule, now);
}

}  // namespace vn::store
