// Rule helpers for the store's own feature files: finding the rules that
// name an object, and the checks and consistency steps of rule writes, each
// inside the caller's write transaction.
//
//   // deleting source "db" of project "web", after lockProject:
//   std::vector<std::string> names = rulesReferencing(tx, "web", [](const config::Rule& r) {
//     return std::ranges::find(r.match.sources, "db") != r.match.sources.end();
//   });
//   if (!names.empty()) throw ReferencedError("source", std::move(names));
//
// Thread-safety: runs on the caller's transaction, on its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/rule.h"

namespace vn::dialect {
class Executor;
class Tx;
}  // namespace vn::dialect

namespace vn::obs {
class Counter;
}  // namespace vn::obs

namespace vn::store {

// Counts each time a reader passed over a stored rule whose definition does
// not decode (vigilnest_rule_decode_failures_total).
const obs::Counter& ruleDecodeFailures();

// True when a line about undecodable rules may be logged now, and then not
// again for a minute through the same `log_after` (steady-clock seconds,
// one per store): every event of a project meets the same bad rule.
bool badRuleLogDue(std::atomic<std::int64_t>& log_after);

// The names, in name order, of the project's rules for which `matches`
// answers true; each rule is decoded with its name set from its row. Throws
// the read error, or the decoding error of the first stored definition that
// does not decode (so nothing is deleted on a partial view of the rules).
std::vector<std::string> rulesReferencing(dialect::Executor& tx, std::string_view project,
                                          const std::function<bool(const config::Rule&)>& matches);

// Decodes a stored definition and sets its name from the row. Throws the
// decoding error (base::ErrJSONSyntax, ErrJSONType, ...).
config::Rule decodeStoredRule(std::string_view definition_json, std::string_view name);

// Handed the name and the decoding error of a stored rule that does not
// decode.
using BadRuleFn = std::function<void(const std::string& name, const base::Error& err)>;

// The project's rules in name order (bytes), each decoded with its name set
// from its row, for background passes that must go on past a broken rule:
// a rule whose stored definition does not decode is handed to `bad` and
// left out. Throws the read error.
std::vector<config::Rule> decodeProjectRules(dialect::Executor& q, std::string_view project, const BadRuleFn& bad);

// The names of the project's on-call schedules. Throws the read error.
std::set<std::string> knownScheduleRefs(dialect::Executor& tx, std::string_view project);

// Every id and every non-empty name of the project's runbook actions,
// enabled or not: a rule may name an action either way. Throws the read
// error.
std::set<std::string> knownActionRefs(dialect::Executor& tx, std::string_view project);

// Passes when every source (the match's, then a source-silent trigger's),
// action and escalation schedule the rule names exists in the project.
// Otherwise throws RefError with one sentence per missing name, in that
// order (`unknown source "db"`, `unknown action "x"`, `unknown on-call
// schedule "s"`), or the read error at once.
void checkRuleRefs(dialect::Executor& tx, std::string_view project, const config::Rule& rule);

// The checks before a rule write: checkRuleRefs, then, for a new rule, the
// cap of 500 rules per project (QuotaError "max_rules_per_project"). An
// update is never refused by the cap. REQUIRES: `tx` holds the project row.
void checkRuleWrite(dialect::Tx& tx, std::string_view project, bool is_new, const config::Rule& rule);

// The bytes that identify the rule's fire-after shape (fire_after, match,
// conditions, identifier_keys): two versions with equal bytes share their
// fire-after ledger. Throws the encoding error.
std::string ruleLedgerKey(const config::Rule& rule);

// Whether a ladder edit invalidates the escalation state of open alerts:
// one side empty, fewer levels, or a changed schedules or accounts list at
// an existing level. Timing edits and appended levels do not count.
bool escalationShapeChanged(const std::vector<config::EscalationLevel>& before,
                            const std::vector<config::EscalationLevel>& after);

// Deletes the rule's mute and the alerts held by it.
void deleteRuleMutes(dialect::Executor& tx, std::string_view project, std::string_view rule);

}  // namespace vn::store
