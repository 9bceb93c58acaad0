/*
 * Reads a project's stored rules and builds the errors that refuse rule writes and deletes of
 * referenced objects. Every read decodes definition_json through decodeStoredRule, which puts the
 * row's name in place of the stored one, and then sorts by name in bytes, because the SQL leaves
 * the order to the engine. ListRules and GetRule share kRuleSelect and scanRuleInfo, and Rules
 * builds on ListRules. ListRules and rulesReferencing stop at the first definition that does not
 * decode, while decodeProjectRules hands it to a callback and goes on.
 */
#include "store/rules.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/log.h"
#include "dialect/database.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::store {
namespace {

// Builds the text from the parts whose list is not empty, joined with "; ". `checks` is taken by
// value so it can be sorted here while the caller's list keeps its order; rules {a, b} with checks
// {y, x} give "store: source is referenced by rules: a, b; checks: x, y".
std::string referencedText(std::string_view kind, const std::vector<std::string>& rules,
                           std::vector<std::string> checks) {
  std::vector<std::string> parts;
  if (!rules.empty()) parts.push_back("rules: " + fmt::format("{}", fmt::join(rules, ", ")));
  if (!checks.empty()) {
    std::sort(checks.begin(), checks.end());
    parts.push_back("checks: " + fmt::format("{}", fmt::join(checks, ", ")));
  }
  return fmt::format("store: {} is referenced by {}", kind, fmt::join(parts, "; "));
}

// The rows of one project's rules, or of one rule, with the owning check.
// The engines order text differently (PostgreSQL by the database's locale),
// so callers that list sort by bytes themselves.
constexpr char kRuleSelect[] =
    "SELECT r.name, r.definition_json, r.created_at, r.updated_at, "
    "(SELECT c.name FROM checks c WHERE c.project = r.project AND c.alert_rule = r.name LIMIT 1) "
    "FROM rules r WHERE r.project = ?";

// Reads a kRuleSelect row: column 1 is the definition, 2 and 3 are the timestamps, and 4 is the
// owning check, where NULL becomes "". The name comes from the caller, not from the stored JSON,
// and MutedUntil stays empty.
RuleInfo scanRuleInfo(const dialect::Row& row, std::string_view name) {
  RuleInfo info;
  static_cast<config::Rule&>(info) = decodeStoredRule(row.Text(1), name);
  info.CreatedAt = row.Int(2);
  info.UpdatedAt = row.Int(3);
  info.OwnedByCheck = row.OptText(4).value_or("");
  return info;
}

// std::string's < compares bytes, so "B" sorts before "a".
bool byName(const config::Rule& a, const config::Rule& b) { return a.name < b.name; }

}  // namespace

const base::Error ErrRuleExists = base::Error::Sentinel("store: rule already exists");

// The base is built before the members, so referencedText sees the arguments before they are moved
// from.
ReferencedError::ReferencedError(std::string kind, std::vector<std::string> rules, std::vector<std::string> checks)
    : base::Error(referencedText(kind, rules, checks)),
      kind_(std::move(kind)),
      rules_(std::move(rules)),
      checks_(std::move(checks)) {}

RefError::RefError(std::vector<std::string> problems)
    : base::Error(fmt::format("store: {}", fmt::join(problems, "; "))), problems_(std::move(problems)) {}

base::JsonValue RuleInfoJSON(const RuleInfo& info) {
  // The rule's own keys come first, and the extras are appended after them.
  base::JsonValue out = valid::ToJSON(static_cast<const config::Rule&>(info));
  if (!info.OwnedByCheck.empty()) out.Add("owned_by_check", base::JsonValue::String(info.OwnedByCheck));
  out.Add("created_at", base::JsonValue::Int(info.CreatedAt));
  out.Add("updated_at", base::JsonValue::Int(info.UpdatedAt));
  if (info.MutedUntil) out.Add("muted_until", base::JsonValue::Int(*info.MutedUntil));
  return out;
}

// Whatever name the stored JSON holds, empty or different, is replaced by the row's name.
config::Rule decodeStoredRule(std::string_view definition_json, std::string_view name) {
  config::Rule rule = config::DecodeRule(definition_json);
  rule.name = std::string(name);
  return rule;
}

std::vector<config::Rule> decodeProjectRules(dialect::Executor& q, std::string_view project, const BadRuleFn& bad) {
  std::vector<config::Rule> rules;
  for (const dialect::Row& r :
       q.Query("SELECT name, definition_json FROM rules WHERE project = ?", {dialect::Value(project)})) {
    std::string name = r.Text(0);
    try {
      rules.push_back(decodeStoredRule(r.Text(1), name));
    } catch (const base::Error& e) {
      // Only a base::Error is handed to `bad`; that rule is left out and the loop goes on.
      bad(name, e);
    }
  }
  std::sort(rules.begin(), rules.end(), byName);
  return rules;
}

std::vector<std::string> rulesReferencing(dialect::Executor& tx, std::string_view project,
                                          const std::function<bool(const config::Rule&)>& matches) {
  // All rules are decoded before `matches` runs, so a bad definition throws, wrapped with its
  // quoted name, before any rule is matched.
  std::vector<config::Rule> rules;
  for (const dialect::Row& r :
       tx.Query("SELECT name, definition_json FROM rules WHERE project = ?", {dialect::Value(project)})) {
    std::string name = r.Text(0);
    try {
      rules.push_back(decodeStoredRule(r.Text(1), name));
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: decode rule {}", base::Quote(name));
    }
  }
  // Sorting before matching puts both the matcher calls and the returned names in name order.
  std::sort(rules.begin(), rules.end(), byName);
  std::vector<std::string> names;
  for (const config::Rule& rule : rules) {
    if (matches(rule)) names.push_back(rule.name);
  }
  return names;
}

std::vector<RuleInfo> Store::ListRules(std::string_view project) {
  std::vector<RuleInfo> out;
  // One query gives each rule with its owning check; the sort below sets the order.
  for (const dialect::Row& r : db_->Query(kRuleSelect, {dialect::Value(project)})) {
    std::string name = r.Text(0);
    try {
      out.push_back(scanRuleInfo(r, name));
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: decode rule {}", base::Quote(name));
    }
  }
  std::sort(out.begin(), out.end(), byName);
  return out;
}

std::vector<config::Rule> Store::Rules(std::string_view project) {
  std::vector<RuleInfo> infos = ListRules(project);
  std::vector<config::Rule> out;
  out.reserve(infos.size());
  // Moves out only the config::Rule part, which drops the timestamps and the owning check.
  for (RuleInfo& info : infos) out.push_back(std::move(static_cast<config::Rule&>(info)));
  return out;
}

std::optional<RuleInfo> Store::GetRule(std::string_view project, std::string_view name) {
  try {
    // The shared select narrowed to one name; when no row comes back, the answer is absent.
    std::optional<dialect::Row> row =
        db_->QueryOne(std::string(kRuleSelect) + " AND r.name = ?", {dialect::Value(project), dialect::Value(name)});
    if (!row) return std::nullopt;
    return scanRuleInfo(*row, name);
  } catch (const base::Error& e) {
    // Callers answer "unknown rule" for this; the cause is kept here.
    base::Log("tenant {}: read rule {}/{}: {}", tenant_id_, base::LogQuote(project), base::LogQuote(name), e.what());
    return std::nullopt;
  }
}

}  // namespace vn::store
