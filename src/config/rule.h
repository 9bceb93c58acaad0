// Alert rules: which events of a project become alerts, and how those alerts
// are announced afterwards (re-notification, escalation ladder, actions).
//
//   Rule rule = DecodeRule(R"({"name":"api-errors","match":{"min_level":400}})");
//   std::vector<valid::FieldError> problems = Validate(rule);   // empty: valid
//   if (MatchesEvent(rule, 500, "api", tags, tmpl, keys)) { ... }
//   std::string stored = EncodeRule(rule);   // equal rules give equal bytes
//
// A rule is described once (Describe()) for decoding, validation and
// encoding. Validate runs every field rule (problems named by bare JSON keys,
// list elements as "sources[2]") and then the rule's own checks (named by
// full paths such as "escalations[1].after_minutes"), and reports all of
// them. Matching is byte-exact and case-sensitive.
//
// Thread-safety: rules are plain values; every function is pure and may run
// on any thread. The rule's own checks are registered with the validation
// framework when this module's objects are initialised, before main runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/trigger.h"
#include "valid/rules.h"

namespace vn::config {

// The event filter of a rule. Empty (IsZero) when every field is.
struct Match {
  std::int64_t min_level = 0;          // lowest matching event level; 0: any
  std::vector<std::string> sources;    // the event's source must be one of these
  std::vector<std::string> tags;       // one of these must be among the event's tags
  std::string template_contains;       // must occur in the event's message template

  static const valid::Fields<Match>& Describe();

  bool IsZero() const { return min_level == 0 && sources.empty() && tags.empty() && template_contains.empty(); }
  bool Matches(std::int64_t level, std::string_view source, std::span<const std::string> event_tags,
               std::string_view message_template) const;
};

// The keys of an event, by name.
using EventKeys = std::map<std::string, std::string>;

// One test of an event key.
struct Condition {
  std::string key;        // name of an event key
  std::string op;         // "eq", "neq", "gte" or "lte"
  base::JsonValue value;  // null, a boolean, a number (held as a double) or a string

  static const valid::Fields<Condition>& Describe();

  // False when the key is absent, whatever the op.
  bool Matches(const EventKeys& keys) const;
};

// The threshold before an alert opens.
struct FireAfter {
  std::int64_t count = 0;           // matching events (or distinct sources) needed
  std::int64_t window_minutes = 0;  // in this many minutes
  bool distinct_sources = false;    // count distinct sources instead of events

  static const valid::Fields<FireAfter>& Describe();
};

// One rung of the escalation ladder.
struct EscalationLevel {
  std::int64_t after_minutes = 0;      // reached this many minutes after the alert opened
  std::vector<std::string> schedules;  // on-call schedules of the project whose current member is paged
  std::vector<std::string> accounts;   // account IDs paged directly
  std::int64_t repeat_minutes = 0;     // repeat interval while the level holds; 0: none

  static const valid::Fields<EscalationLevel>& Describe();
};

struct Rule {
  std::string name;                        // the rule's key within its project
  std::optional<Trigger> trigger;          // absent or "event": matches events
  Match match;
  std::vector<Condition> conditions;       // all must hold
  std::optional<FireAfter> fire_after;
  std::vector<std::string> identifier_keys;  // event keys that make up the alert's identity
  std::vector<std::string> actions;        // runbook actions queued when the rule's alerts change
  std::int64_t dedup_window_minutes = 0;   // 0: the default of 30
  std::int64_t renotify_minutes = 0;       // 0: no re-notification
  std::int64_t max_renotify = 0;           // cap on re-notifications; 0: none
  bool investigate = false;                // alerts carry the investigate mark
  std::vector<EscalationLevel> escalations;
  std::int64_t auto_resolve_quiet_minutes = 0;  // 0: never

  static const valid::Fields<Rule>& Describe();

  // The trigger is "source_silent": the rule watches sources, not events.
  bool IsSourceSilent() const;
  // The watched sources of a source_silent rule; empty otherwise.
  std::vector<std::string> TriggerSources() const;
  // Distinct schedule names (account IDs) of all ladder levels, in order of
  // first appearance.
  std::vector<std::string> ScheduleRefs() const;
  std::vector<std::string> AccountRefs() const;
  // dedup_window_minutes when above 0, else 30.
  std::int64_t EffectiveDedupWindowMinutes() const;
};

// Reads a rule from JSON text (keys matched exactly, then ignoring ASCII
// case; unknown keys skipped). Condition values that are numbers are held as
// 64-bit floating point, so "2.50" reads as 2.5. Throws base::ErrJSONSyntax,
// base::ErrJSONTooDeep or base::ErrJSONType (wrapped with the field) when the
// text is not a rule, ErrJSONType also for a condition number out of range.
Rule DecodeRule(std::string_view text);

// Completes a Rule that valid::Decode read as part of a larger document, as
// DecodeRule does for a rule of its own: condition numbers become doubles.
// Throws base::ErrJSONType (wrapped) for a number out of range.
void FinishDecodedRule(Rule& rule);

// The rule's JSON text: fields in declaration order, those that are empty
// left out where the format allows. Equal rules give equal bytes, and
// DecodeRule(EncodeRule(r)) encodes to the same bytes again.
std::string EncodeRule(const Rule& rule);

// Every field rule and every check of the rule; empty when it is valid.
std::vector<valid::FieldError> Validate(const Rule& rule);

// Whether one ingested event matches the rule: never for a source_silent
// rule; else the match block, then each condition in order.
bool MatchesEvent(const Rule& rule, std::int64_t level, std::string_view source, std::span<const std::string> tags,
                  std::string_view message_template, const EventKeys& keys);

// A condition value as text: a number as its shortest decimal form without
// an exponent (5, 2.5, 1 followed by 21 zeros for 1e21, -0), a string as
// itself, booleans as "true"/"false", null as "<nil>".
std::string valueString(const base::JsonValue& value);

// A condition value as a number: a number itself, a string when it reads as
// a 64-bit float (see parseFloat); nullopt for anything else.
std::optional<double> valueNumber(const base::JsonValue& value);

// Reads decimal or hexadecimal (0x1.8p3) floating-point text with an
// optional sign, or the words NaN, Inf and Infinity in any letter case (Inf
// and Infinity may carry a sign). The whole text must be the number; a value
// too large for a double does not read, one too small reads as the nearest
// double (possibly 0).
std::optional<double> parseFloat(std::string_view text);

}  // namespace vn::config
