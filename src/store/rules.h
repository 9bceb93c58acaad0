// The rules of a project as the store answers them (RuleInfo), and the
// refusals of rule writes and of deleting or renaming what rules name.
// The reads and writes are operations of Store (ListRules, Rules, GetRule,
// CreateRule, UpdateRule, DeleteRule).
//
//   std::optional<RuleInfo> r = store.GetRule("web", "api-errors");
//   base::JsonValue out = RuleInfoJSON(*r);   // the rule's keys, then the extras
//
//   try { store.CreateRule("web", rule, now); }
//   catch (const base::Error& e) {
//     if (const auto* ref = e.As<RefError>()) ...        // names objects that do not exist
//     else if (e.Is(ErrRuleExists)) ...
//   }
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/rule.h"

namespace vn::store {

// "store: rule already exists": a create whose (project, name) is taken.
extern const base::Error ErrRuleExists;

// A rule as answered: the whole rule (its name from the row, never from the
// stored JSON), plus what the store knows beside it.
struct RuleInfo : config::Rule {
  std::string OwnedByCheck;  // a check of the project whose alert_rule names this rule; empty: none
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t UpdatedAt = 0;  // Unix seconds
  // When the rule's active mute ends (Unix seconds); never filled by the
  // store, only by readers that look at the mutes.
  std::optional<std::int64_t> MutedUntil;
};

// The JSON of a RuleInfo: the rule's own keys at the top level, then
// owned_by_check (omitted when empty), created_at, updated_at and
// muted_until (omitted when absent).
base::JsonValue RuleInfoJSON(const RuleInfo& info);

// An object cannot be deleted, or renamed, because rules or checks name it.
// Text: "store: <kind> is referenced by rules: a, b; checks: c" (each part
// only when its list is not empty; the checks sorted by bytes).
class ReferencedError : public base::Error {
 public:
  // `kind` is "source", "action" or "oncall_schedule"; `rules` in rule-name
  // order; `checks` in any order.
  ReferencedError(std::string kind, std::vector<std::string> rules, std::vector<std::string> checks = {});

  const std::string& Kind() const { return kind_; }
  const std::vector<std::string>& Rules() const { return rules_; }
  const std::vector<std::string>& Checks() const { return checks_; }
  VN_ERROR_CLONE(ReferencedError)

 private:
  std::string kind_;
  std::vector<std::string> rules_;
  std::vector<std::string> checks_;
};

// A rule names objects that do not exist. Text: "store: " and the problems
// joined with "; ".
class RefError : public base::Error {
 public:
  // `problems` in the order found, each a sentence like `unknown source "db"`.
  explicit RefError(std::vector<std::string> problems);

  const std::vector<std::string>& Problems() const { return problems_; }
  VN_ERROR_CLONE(RefError)

 private:
  std::vector<std::string> problems_;
};

}  // namespace vn::store
