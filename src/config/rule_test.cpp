/*
 * Tests for the rule model: table-driven cases decode JSON with DecodeRule, then compare what
 * Validate, EncodeRule, MatchesEvent, valueString, valueNumber and parseFloat return against
 * expected values. Validation cases are reduced to ordered (field, rule) pairs by ProblemsOf, so a
 * case fails when a problem is missing, extra or out of order. Codec cases check field order, what
 * is left out, number rendering, the re-encode fixed point and which inputs throw which
 * base::Error kind. Each table loop sets SCOPED_TRACE so a failure report names its case.
 */
#include "config/rule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/errors.h"

namespace vn::config {
namespace {

using valid::FieldError;

// Keeps only the field and rule of a FieldError so validation cases can be compared without their
// message text; the defaulted == compares both members.
struct Problem {
  std::string field;
  std::string rule;
  bool operator==(const Problem&) const = default;
};

// Lets gtest print a Problem as "field/rule" when a vector comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Problem& p) { return os << p.field << "/" << p.rule; }

// Keeps Validate's order. A DecodeRule throw is not caught and aborts the test, so every JSON
// passed here must decode even when it fails validation.
std::vector<Problem> ProblemsOf(const std::string& json) {
  std::vector<Problem> out;
  for (const FieldError& e : Validate(DecodeRule(json))) out.push_back({e.field, e.rule});
  return out;
}

// Each want is the complete ordered list. Field-level rules report bare names such as "min_level"
// or "key", and they come before the rule-wide checks, which report full paths such as
// "conditions[1].value". In "ladder starting at 0", for example, "after_minutes/gt" precedes
// "escalations[0].after_minutes/escalation_after_minutes_order".
TEST(RuleValidate, Problems) {
  // One validation case: a label for SCOPED_TRACE, the rule JSON, and the exact expected problems
  // in order.
  struct Case {
    const char* name;
    std::string json;
    std::vector<Problem> want;
  } cases[] = {
      {"minimal", R"({"name":"r","match":{"min_level":300}})", {}},
      {"no name", R"({"match":{"sources":["api"]}})", {{"name", "required"}}},
      {"empty match", R"({"name":"r"})", {{"match", "match_required"}}},
      {"event trigger, empty match", R"({"name":"r","trigger":{"type":"event"}})", {{"match", "match_required"}}},
      {"investigate at 400", R"({"name":"r","investigate":true,"match":{"min_level":400}})", {}},
      {"investigate at 399", R"({"name":"r","investigate":true,"match":{"min_level":399}})",
       {{"investigate", "investigate_level"}}},
      {"investigate without level", R"({"name":"r","investigate":true,"match":{"tags":["x"]}})",
       {{"investigate", "investigate_level"}}},
      {"gte with a numeric string", R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"status","op":"gte","value":"200"}]})",
       {}},
      {"gte with null", R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"status","op":"gte","value":null}]})",
       {{"conditions[0].value", "condition_numeric"}}},
      {"gte with a word", R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"k","op":"lte","value":"x"}]})",
       {{"conditions[0].value", "condition_numeric"}}},
      {"eq with null", R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"k","op":"eq"}]})", {}},
      {"value of 1024 bytes", R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"k","op":"eq","value":")" +
                                   std::string(1024, 'x') + R"("}]})",
       {}},
      {"value of 1025 bytes", R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"k","op":"eq","value":")" +
                                   std::string(1025, 'x') + R"("}]})",
       {{"conditions[0].value", "condition_value_len"}}},
      {"array value", R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"k","op":"eq","value":[1]}]})",
       {{"conditions[0].value", "condition_scalar"}}},
      {"object value with gte",
       R"({"name":"r","match":{"min_level":1},"conditions":[{"key":"k","op":"eq"},{"key":"k","op":"gte","value":{}}]})",
       {{"conditions[1].value", "condition_numeric"}, {"conditions[1].value", "condition_scalar"}}},
      {"bad op and missing key", R"({"name":"r","match":{"min_level":1},"conditions":[{"op":"contains","value":1}]})",
       {{"key", "required"}, {"op", "oneof"}}},
      {"renotify cap without renotify", R"({"name":"r","match":{"min_level":1},"max_renotify":3})",
       {{"max_renotify", "max_renotify_dep"}}},
      {"renotify with a ladder",
       R"({"name":"r","match":{"min_level":1},"renotify_minutes":15,"escalations":[{"after_minutes":5,"accounts":["a"]}]})",
       {{"escalations", "escalation_renotify_conflict"}}},
      {"ladder 10 then 10",
       R"({"name":"r","match":{"min_level":1},"escalations":[{"after_minutes":10,"accounts":["a"]},{"after_minutes":10,"accounts":["a"]}]})",
       {{"escalations[1].after_minutes", "escalation_after_minutes_order"}}},
      {"ladder 10, 5, 7",
       R"({"name":"r","match":{"min_level":1},"escalations":[{"after_minutes":10,"accounts":["a"]},{"after_minutes":5,"accounts":["a"]},{"after_minutes":7,"schedules":["s"]}]})",
       {{"escalations[1].after_minutes", "escalation_after_minutes_order"}}},
      {"ladder starting at 0",
       R"({"name":"r","match":{"min_level":1},"escalations":[{"after_minutes":0,"accounts":["a"]}]})",
       {{"after_minutes", "gt"}, {"escalations[0].after_minutes", "escalation_after_minutes_order"}}},
      {"level without a target", R"({"name":"r","match":{"min_level":1},"escalations":[{"after_minutes":5}]})",
       {{"escalations[0]", "escalation_target_required"}}},
      {"field rules come first",
       R"({"name":"r","renotify_minutes":525601,"max_renotify":-1,"dedup_window_minutes":-1,"match":{"min_level":-1,"sources":[""]},"fire_after":{"count":0,"window_minutes":525601}})",
       {{"min_level", "gte"},
        {"sources[0]", "required"},
        {"count", "gte"},
        {"window_minutes", "lte"},
        {"dedup_window_minutes", "gte"},
        {"renotify_minutes", "lte"},
        {"max_renotify", "gte"}}},
      {"list bounds", R"({"name":"r","match":{"min_level":1},"identifier_keys":[)" + [] {
         // Builds 33 comma-separated "k" entries: i=0 adds no comma and i=1..32 each prepend one.
         // The single expected "identifier_keys/max" problem shows that 33 keys is past the bound.
         std::string s;
         for (int i = 0; i < 33; ++i) s += std::string(i ? "," : "") + "\"k\"";
         return s;
       }() + "]}",
       {{"identifier_keys", "max"}}},

      // Triggers.
      {"silent with fixed period", R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"silent_for_minutes":30}})",
       {}},
      {"silent cron", R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"cron":"0 3 * * *","timezone":"Europe/Berlin","grace_minutes":30}})",
       {}},
      {"silent cron without zone or grace", R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"cron":"0 3 * * *"}})",
       {{"trigger.timezone", "trigger_cron_timezone_required"}, {"trigger.grace_minutes", "trigger_horizon_min"}}},
      {"silent cron with zone in lower case",
       R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"cron":"0 3 * * *","timezone":"utc","grace_minutes":5}})",
       {{"trigger.timezone", "trigger_timezone"}}},
      {"silent cron with everything wrong",
       R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"cron":"0 3 * *","timezone":"Mars/Olympus","grace_minutes":525601,"silent_for_minutes":5}})",
       {{"trigger.cron", "trigger_cron"},
        {"trigger.timezone", "trigger_timezone"},
        {"trigger.grace_minutes", "trigger_horizon_max"},
        {"trigger.silent_for_minutes", "trigger_cron_no_period"}}},
      {"silent without sources or period", R"({"name":"r","trigger":{"type":"source_silent"}})",
       {{"trigger.sources", "trigger_sources_required"}, {"trigger.silent_for_minutes", "trigger_horizon_min"}}},
      {"silent period too long, cron fields without cron",
       R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"silent_for_minutes":525601,"timezone":"UTC","grace_minutes":3}})",
       {{"trigger.silent_for_minutes", "trigger_horizon_max"},
        {"trigger.timezone", "trigger_needs_cron"},
        {"trigger.grace_minutes", "trigger_needs_cron"}}},
      {"repeated sources", R"({"name":"r","trigger":{"type":"source_silent","sources":["a","b","a","b"],"silent_for_minutes":5}})",
       {{"trigger.sources[2]", "trigger_sources_unique"}}},
      {"silent rule with event fields",
       R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"silent_for_minutes":5},"match":{"tags":["x"]},"conditions":[{"key":"k","op":"eq","value":1}],"fire_after":{"count":1,"window_minutes":1},"identifier_keys":["k"],"dedup_window_minutes":5,"auto_resolve_quiet_minutes":5,"investigate":true})",
       {{"match", "trigger_silent_no_match"},
        {"conditions", "trigger_silent_no_conditions"},
        {"fire_after", "trigger_silent_no_fire_after"},
        {"identifier_keys", "trigger_silent_no_identifier_keys"},
        {"dedup_window_minutes", "trigger_silent_no_dedup"},
        {"auto_resolve_quiet_minutes", "trigger_silent_no_auto_resolve"}}},
      {"event trigger with sources", R"({"name":"r","trigger":{"type":"event","sources":["a"]},"match":{"min_level":1}})",
       {{"trigger.sources", "trigger_event_no_sources"}}},
      {"event trigger with every silence field",
       R"({"name":"r","trigger":{"type":"event","sources":["a"],"silent_for_minutes":1,"cron":"x","timezone":"UTC","grace_minutes":1},"match":{"min_level":1}})",
       {{"trigger.sources", "trigger_event_no_sources"},
        {"trigger.silent_for_minutes", "trigger_event_no_horizon"},
        {"trigger.cron", "trigger_event_no_horizon"},
        {"trigger.timezone", "trigger_event_no_horizon"},
        {"trigger.grace_minutes", "trigger_event_no_horizon"}}},
      {"unknown trigger type", R"({"name":"r","trigger":{"type":"tick","sources":["a"]}})",
       {{"type", "oneof"}, {"trigger.sources", "trigger_event_no_sources"}, {"match", "match_required"}}},
      {"trigger without type", R"({"name":"r","trigger":{},"match":{"min_level":1}})", {{"type", "required"}}},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one bad case does not hide the ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProblemsOf(c.json), c.want);
  }
}

// Checks the full message text, which the table above ignores: each message starts with the field
// path, and the cron message counts the fields it found against the 5 it wants.
TEST(RuleValidate, MessagesNameTheirFields) {
  auto problems = Validate(DecodeRule(
      R"({"name":"r","trigger":{"type":"source_silent","sources":["a"],"cron":"0 3 * *","timezone":"UTC","grace_minutes":1}})"));
  // ASSERT first, so problems[0] is never read past the end of the vector.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], (FieldError{"trigger.cron", "trigger_cron",
                                     "trigger.cron is not a 5-field cron expression: has 4 fields, want 5 (minute hour "
                                     "day-of-month month day-of-week)"}));

  // Level 1 repeats after_minutes 10, which is not a strict increase, and it lists no schedule or
  // account. Both problems are reported, with the order check first.
  problems = Validate(DecodeRule(
      R"({"name":"r","match":{"min_level":1},"escalations":[{"after_minutes":10,"accounts":["a"]},{"after_minutes":10}]})"));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].message, "escalations[1].after_minutes must strictly increase across levels and be positive");
  EXPECT_EQ(problems[1].message, "escalations[1] needs at least one schedule or account");
}

// EncodeRule writes fields in declaration order. It leaves out empty fields except "name", "match"
// and "renotify_minutes": an empty name still appears as "", and a zero renotify_minutes still
// appears as 0.
TEST(RuleCodec, EncodesInDeclarationOrderLeavingOutEmptyFields) {
  Rule r = DecodeRule(R"({"name":"r","match":{}})");
  EXPECT_EQ(EncodeRule(r), R"({"name":"r","match":{},"renotify_minutes":0})");

  // Clearing the name must not drop the key; the encoding keeps "name":"".
  r.name.clear();
  EXPECT_EQ(EncodeRule(r), R"({"name":"","match":{},"renotify_minutes":0})");

  // The input lists every key in reverse declaration order, carries an unknown key nested three
  // levels deep, and uses the literal 2.50 and a string with angle brackets.
  const char* full =
      R"({"auto_resolve_quiet_minutes":60,"escalations":[{"repeat_minutes":5,"accounts":["acc_1"],"schedules":["primary"],"after_minutes":10}],)"
      R"("investigate":true,"max_renotify":2,"renotify_minutes":0,"dedup_window_minutes":45,"actions":["restart"],)"
      R"("identifier_keys":["host"],"fire_after":{"distinct_sources":true,"window_minutes":5,"count":3},)"
      R"("conditions":[{"value":2.50,"op":"gte","key":"latency"},{"key":"env","op":"eq","value":"<prod>"}],)"
      R"("match":{"template_contains":"took","tags":["db"],"sources":["api"],"min_level":400},)"
      R"("trigger":{"type":"event"},"name":"slow","unknown":{"deep":[1,2,3]}})";
  EXPECT_EQ(EncodeRule(DecodeRule(full)),
            R"({"name":"slow","trigger":{"type":"event"},"match":{"min_level":400,"sources":["api"],"tags":["db"],)"
            R"("template_contains":"took"},"conditions":[{"key":"latency","op":"gte","value":2.5},)"
            R"({"key":"env","op":"eq","value":"\u003cprod\u003e"}],"fire_after":{"count":3,"window_minutes":5,)"
            R"("distinct_sources":true},"identifier_keys":["host"],"actions":["restart"],"dedup_window_minutes":45,)"
            R"("renotify_minutes":0,"max_renotify":2,"investigate":true,"escalations":[{"after_minutes":10,)"
            R"("schedules":["primary"],"accounts":["acc_1"],"repeat_minutes":5}],"auto_resolve_quiet_minutes":60})");
}

// Condition values are reparsed, so only their numeric value survives: "5.0" becomes 5 and "1E21"
// becomes 1e+21. Quoted strings such as "2.50" stay verbatim, and null and true pass through
// unchanged.
TEST(RuleCodec, ConditionValuesAreHeldAsDoubles) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"5", "5"},          {"5.0", "5"},       {"2.50", "2.5"},          {"1e2", "100"},
      {"1E21", "1e+21"},   {"-0", "-0"},       {"1e-7", "1e-7"},
      {"\"2.50\"", "\"2.50\""}, {"null", "null"}, {"true", "true"},
      // Objects are written in key order, the last of a repeated key kept.
      {R"({"b":1.0,"a":[2.0,{"z":1,"z":3e0}]})", R"({"a":[2,{"z":3}],"b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // This input has no "match", yet the expected encoding has "match":{}, so the match object is
    // written even when absent from the input.
    std::string json = std::string(R"({"name":"r","conditions":[{"key":"k","op":"eq","value":)") + c.value + "}]}";
    std::string once = EncodeRule(DecodeRule(json));
    EXPECT_EQ(once, std::string(R"({"name":"r","match":{},"conditions":[{"key":"k","op":"eq","value":)") + c.want +
                        R"(}],"renotify_minutes":0})");
    // Decoding the first encoding and encoding again must give the same bytes.
    EXPECT_EQ(EncodeRule(DecodeRule(once)), once);
  }
}

// Each case must throw some base::Error. The cases cover: empty text, a non-object, a wrong-typed
// name, an integer field given as 1.5 or as 1e3 (refused even though integral), an integer too
// large, conditions given as an object, a value outside double range, trailing text after the
// object, and a trigger given as a string.
TEST(RuleCodec, Refusals) {
  const char* cases[] = {
      "", "[]", R"({"name":1})", R"({"name":"r","renotify_minutes":1.5})", R"({"name":"r","renotify_minutes":1e3})",
      R"({"name":"r","renotify_minutes":99999999999999999999})", R"({"name":"r","conditions":{}})",
      R"({"name":"r","conditions":[{"key":"k","op":"eq","value":1e400}]})", R"({"name":"r"} x)",
      R"({"name":"r","trigger":"event"})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    EXPECT_THROW(DecodeRule(json), base::Error);
  }
  // Here the kind is pinned, not just the base class: a number overflowing to negative infinity is
  // refused as ErrJSONType.
  EXPECT_THROW_IS(DecodeRule(R"({"name":"r","conditions":[{"key":"k","op":"eq","value":-1e999}]})"),
                  base::ErrJSONType);
  // 100000 nested arrays inside a condition value must be refused as ErrJSONTooDeep.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW_IS(DecodeRule(R"({"name":"r","conditions":[{"key":"k","op":"eq","value":)" + deep + "}]}"),
                  base::ErrJSONTooDeep);
}

TEST(RuleCodec, LongListsAreCutWhileDecoding) {
  // Past its bound a list fails validation whatever it holds, so decoding
  // keeps no more of it than the bound plus one, however long the text.
  std::string json = R"({"name":"r","match":{"min_level":1},"conditions":[)";
  // 20000 identical conditions are far past the bound; with the limit of bound plus one, at most
  // 33 may be kept, which puts the conditions bound at 32.
  for (int i = 0; i < 20000; ++i) json += std::string(i ? "," : "") + R"({"key":"k","op":"eq","value":"v"})";
  json += R"(],"escalations":[)";
  // 20000 escalation levels; at most 11 kept puts the escalations bound at 10. Every level repeats
  // after_minutes 1, so the order check would fire too.
  for (int i = 0; i < 20000; ++i) json += std::string(i ? "," : "") + R"({"after_minutes":1,"accounts":["a"]})";
  json += "]}";
  Rule r = DecodeRule(json);
  EXPECT_LE(r.conditions.size(), 33u);
  EXPECT_LE(r.escalations.size(), 11u);
  std::vector<Problem> problems = ProblemsOf(json);
  ASSERT_GE(problems.size(), 2u);
  // The two "max" problems come first, ahead of the per-element problems such as the repeated
  // after_minutes.
  EXPECT_EQ(problems[0], (Problem{"conditions", "max"}));
  EXPECT_EQ(problems[1], (Problem{"escalations", "max"}));
}

// The rule has no match and no name; these readouts do not depend on validation.
TEST(Rule, ReadOuts) {
  Rule r = DecodeRule(
      R"({"name":"r","escalations":[{"after_minutes":5,"schedules":["primary","backup"],"accounts":["a1"]},)"
      R"({"after_minutes":10,"schedules":["primary","night"],"accounts":["a2","a1"]}]})");
  // References are de-duplicated in first-seen order across levels, schedules before the next
  // level: "primary", "backup" from level 0, then only "night" from level 1.
  EXPECT_EQ(r.ScheduleRefs(), (std::vector<std::string>{"primary", "backup", "night"}));
  // Accounts follow the same order: "a1" from level 0, then "a2"; the repeated "a1" in level 1 is
  // dropped.
  EXPECT_EQ(r.AccountRefs(), (std::vector<std::string>{"a1", "a2"}));
  // An unset window reads as 30. An explicit 45 is kept, but a negative value falls back to 30, as
  // the next lines check.
  EXPECT_EQ(r.EffectiveDedupWindowMinutes(), 30);
  r.dedup_window_minutes = 45;
  EXPECT_EQ(r.EffectiveDedupWindowMinutes(), 45);
  r.dedup_window_minutes = -5;
  EXPECT_EQ(r.EffectiveDedupWindowMinutes(), 30);

  // With no trigger the rule is not source-silent, and TriggerSources is empty.
  EXPECT_FALSE(r.IsSourceSilent());
  EXPECT_TRUE(r.TriggerSources().empty());
  r.trigger.emplace();
  r.trigger->type = "source_silent";
  r.trigger->sources = {"backup", "etl"};
  EXPECT_TRUE(r.IsSourceSilent());
  EXPECT_EQ(r.TriggerSources(), (std::vector<std::string>{"backup", "etl"}));
  // Sources are reported only for a "source_silent" trigger; switching the type to "event" hides
  // them even though the list is still set.
  r.trigger->type = "event";
  EXPECT_TRUE(r.TriggerSources().empty());
}

// Schedule resolves the stored zone leniently: "utc" yields a zone named "UTC", although Validate
// reports lower-case "utc" as trigger_timezone.
TEST(Trigger, ScheduleReadsStoredZonesLeniently) {
  Trigger t{.type = "source_silent", .sources = {"a"}, .cron = "0 3 * * *", .timezone = "utc", .grace_minutes = 5};
  auto plan = t.Schedule();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->zone.Name(), "UTC");
  EXPECT_EQ(plan->schedule, ParseCron("0 3 * * *"));

  // Schedule returns nullopt for an unknown zone, a 4-field cron or an empty cron. An empty cron
  // also makes IsCron false.
  t.timezone = "Mars/Olympus";
  EXPECT_FALSE(t.Schedule().has_value());
  t.timezone = "Europe/Berlin";
  t.cron = "0 3 * *";
  EXPECT_FALSE(t.Schedule().has_value());
  t.cron = "";
  EXPECT_FALSE(t.Schedule().has_value());
  EXPECT_FALSE(t.IsCron());
}

// Default event used by most match cases. A case that sets .keys replaces the whole map, so those
// cases have no "status" or "latency" unless they list them.
struct Event {
  std::int64_t level = 500;
  std::string source = "api";
  std::vector<std::string> tags = {"db", "eu"};
  std::string tmpl = "request took <duration>";
  EventKeys keys = {{"status", "200"}, {"latency", "350"}};
};

// Several behaviours are pinned here. Sources, tags and the template substring are case-sensitive,
// and any one shared tag suffices. eq compares text, so the number 200 matches "200" but not
// "200.0". gte and lte compare numbers, so "0x1p4" reads as 16, NaN never holds and "+Inf" does.
// neq on an absent key is false, null compares equal to "<nil>", an unknown op never matches, and
// every condition must hold. A source_silent rule matches nothing, while an empty rule matches
// everything.
TEST(MatchesEvent, Cases) {
  struct Case {
    const char* name;
    const char* rule;
    Event event;
    bool want;
  } cases[] = {
      {"level", R"({"match":{"min_level":500}})", {}, true},
      {"level too low", R"({"match":{"min_level":501}})", {}, false},
      {"source listed", R"({"match":{"sources":["web","api"]}})", {}, true},
      {"source not listed", R"({"match":{"sources":["web","API"]}})", {}, false},
      {"one tag suffices", R"({"match":{"tags":["x","eu"]}})", {}, true},
      {"no tag in common", R"({"match":{"tags":["x","EU"]}})", {}, false},
      {"template substring", R"({"match":{"template_contains":"took <dur"}})", {}, true},
      {"template is case-sensitive", R"({"match":{"template_contains":"Took"}})", {}, false},
      {"eq number against text", R"({"match":{"min_level":1},"conditions":[{"key":"status","op":"eq","value":200}]})",
       {}, true},
      {"eq number against 200.0",
       R"({"match":{"min_level":1},"conditions":[{"key":"status","op":"eq","value":200}]})",
       {.keys = {{"status", "200.0"}}}, false},
      {"gte string against 200.0",
       R"({"match":{"min_level":1},"conditions":[{"key":"status","op":"gte","value":"200"}]})",
       {.keys = {{"status", "200.0"}}}, true},
      {"gte string against 350", R"({"match":{"min_level":1},"conditions":[{"key":"latency","op":"gte","value":"200"}]})",
       {}, true},
      {"lte fails", R"({"match":{"min_level":1},"conditions":[{"key":"latency","op":"lte","value":349.5}]})", {},
       false},
      {"lte hexadecimal key value", R"({"match":{"min_level":1},"conditions":[{"key":"n","op":"lte","value":16}]})",
       {.keys = {{"n", "0x1p4"}}}, true},
      {"gte against a word", R"({"match":{"min_level":1},"conditions":[{"key":"n","op":"gte","value":1}]})",
       {.keys = {{"n", "many"}}}, false},
      {"NaN never holds", R"({"match":{"min_level":1},"conditions":[{"key":"n","op":"gte","value":1}]})",
       {.keys = {{"n", "NaN"}}}, false},
      {"Inf holds", R"({"match":{"min_level":1},"conditions":[{"key":"n","op":"gte","value":1}]})",
       {.keys = {{"n", "+Inf"}}}, true},
      {"neq on an absent key", R"({"match":{"min_level":1},"conditions":[{"key":"missing","op":"neq","value":"x"}]})",
       {}, false},
      {"neq holds", R"({"match":{"min_level":1},"conditions":[{"key":"status","op":"neq","value":"500"}]})", {}, true},
      {"null matches <nil>", R"({"match":{"min_level":1},"conditions":[{"key":"v","op":"eq","value":null}]})",
       {.keys = {{"v", "<nil>"}}}, true},
      {"bool as text", R"({"match":{"min_level":1},"conditions":[{"key":"v","op":"eq","value":true}]})",
       {.keys = {{"v", "true"}}}, true},
      {"unknown op", R"({"match":{"min_level":1},"conditions":[{"key":"status","op":"contains","value":"2"}]})", {},
       false},
      {"every condition must hold",
       R"({"match":{"min_level":1},"conditions":[{"key":"status","op":"eq","value":"200"},{"key":"latency","op":"lte","value":100}]})",
       {}, false},
      {"source_silent matches nothing",
       R"({"trigger":{"type":"source_silent","sources":["api"]},"match":{"min_level":1}})", {}, false},
      {"event trigger", R"({"trigger":{"type":"event"},"match":{"min_level":1}})", {}, true},
      {"empty match", R"({})", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These rules carry no name; decoding does not require one, only validation does.
    Rule r = DecodeRule(c.rule);
    EXPECT_EQ(MatchesEvent(r, c.event.level, c.event.source, c.event.tags, c.event.tmpl, c.event.keys), c.want);
  }
}

// valueString writes numbers in plain decimal, never with an exponent. 1e21 becomes 22 digits, and
// 5e-324 becomes "0.", 323 zeros, then 5. 123456789012345678901 becomes 123456789012345680000
// because only the shortest digits of the nearest double are kept, then padded with zeros.
TEST(ValueString, NumberTexts) {
  struct Case {
    base::JsonValue value;
    std::string want;
  } cases[] = {
      {base::JsonValue::Float(5), "5"},
      {base::JsonValue::NumberLiteral("2.50"), "2.5"},
      {base::JsonValue::Float(1500000), "1500000"},
      {base::JsonValue::Float(1e21), "1000000000000000000000"},
      {base::JsonValue::NumberLiteral("1e23"), "100000000000000000000000"},
      {base::JsonValue::NumberLiteral("123456789012345678901"), "123456789012345680000"},
      {base::JsonValue::NumberLiteral("1.5e-7"), "0.00000015"},
      {base::JsonValue::NumberLiteral("5e-324"), "0." + std::string(323, '0') + "5"},
      {base::JsonValue::NumberLiteral("1.7976931348623157e308"), "17976931348623157" + std::string(292, '0')},
      {base::JsonValue::Float(0), "0"},
      {base::JsonValue::Float(-0.0), "-0"},
      {base::JsonValue::Float(0.1), "0.1"},
      {base::JsonValue::Float(1e-7), "0.0000001"},
      {base::JsonValue::Float(-12.75), "-12.75"},
      {base::JsonValue::String("abc"), "abc"},
      {base::JsonValue::String(""), ""},
      {base::JsonValue::Bool(true), "true"},
      {base::JsonValue::Bool(false), "false"},
      {base::JsonValue(), "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(valueString(c.value), c.want);
  }
}

// Numbers and numeric strings give a double. Booleans, null and non-numeric strings give nullopt
// rather than 0 or 1.
TEST(ValueNumber, Kinds) {
  EXPECT_EQ(valueNumber(base::JsonValue::Float(2.5)), 2.5);
  EXPECT_EQ(valueNumber(base::JsonValue::String("2.5")), 2.5);
  EXPECT_EQ(valueNumber(base::JsonValue::String("x")), std::nullopt);
  EXPECT_EQ(valueNumber(base::JsonValue::Bool(true)), std::nullopt);
  EXPECT_EQ(valueNumber(base::JsonValue()), std::nullopt);
}

// The grammar being pinned: an optional sign, digits on either side of the point (but not a bare
// "."), and an optional exponent that needs digits. Hex needs a p exponent, so "0x10" is refused.
// "inf" and "infinity" are accepted in any case. 1e-400 underflows to 0, but 1e400 is refused.
// Surrounding spaces, underscores, a signed nan and a nan with a payload are refused.
TEST(ParseFloat, Syntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1", 1},           {"+1", 1},         {"-1.5", -1.5},     {".5", 0.5},        {"1.", 1},
      {"1e3", 1000},      {"1E+3", 1000},    {"2.5e-1", 0.25},   {"0x1p4", 16},      {"0X1.8P1", 3},
      {"-0x.8p1", -1},    {"inf", inf},      {"-Infinity", -inf}, {"+INF", inf},     {"1e-400", 0},
      {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e", std::nullopt}, {"e5", std::nullopt},
      {".", std::nullopt}, {"-", std::nullopt}, {"0x10", std::nullopt}, {"0x", std::nullopt}, {"0xp1", std::nullopt},
      {"1e400", std::nullopt}, {"1_000", std::nullopt}, {"infin", std::nullopt}, {"+nan", std::nullopt},
      {"nan(1)", std::nullopt}, {"1.2.3", std::nullopt}, {"--1", std::nullopt}, {"1e+", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseFloat(c.text), c.want);
  }
  // A bare NaN in any letter case parses; it is checked with isnan because NaN compares unequal to
  // itself, so EXPECT_EQ could never pass.
  for (const char* nan : {"NaN", "nan", "nAn"}) {
    std::optional<double> v = parseFloat(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v));
  }
}

}  // namespace
}  // namespace vn::config
