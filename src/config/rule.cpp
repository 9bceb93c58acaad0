/*
 * Decides whether events match alert rules, checks rules beyond their per-field limits, and turns
 * condition values into the text and numbers that matching compares. DecodeRule reads a rule
 * through the field tables returned by the Describe methods, then normalises each condition value
 * so that numbers are doubles and a repeated object key keeps its last value. Validate runs those
 * field tables and then validateRule, which is registered while the program's objects are
 * initialised. MatchesEvent checks the trigger kind, then the Match block, then every Condition.
 * Conditions compare text through valueString, or numbers through valueNumber and parseFloat,
 * which accepts only text that wellFormedNumber approves before strtod reads it.
 */
#include "config/rule.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "base/ascii.h"
#include "config/rule_internal.h"
#include "valid/record.h"

namespace vn::config {
namespace {

// Rules with investigate set must match events of at least this level; the check is skipped for
// source_silent rules.
constexpr std::int64_t kInvestigateMinLevel = 400;
constexpr std::int64_t kDefaultDedupWindowMinutes = 30;
// Measured in bytes of the string's text, not in characters.
constexpr std::size_t kMaxConditionValueBytes = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// digits [. digits] or . digits, then an optional exponent `exp_char`
// [sign] decimal digits (required when `exp_required`).
bool wellFormedNumber(std::string_view s, bool hex) {
  // digits counts mantissa digits on both sides of the point, so "." alone and "" are refused.
  std::size_t i = 0, digits = 0;
  auto is_digit = hex ? isHexDigit : isDigit;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  // Decimal "12" ends here as valid; hex "1.8" (after "0x") is refused, while "1.8p3" goes on.
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its p exponent
  char e = s[i];
  // Any other trailing character refuses the text, e.g. "12abc".
  if (hex ? (e != 'p' && e != 'P') : (e != 'e' && e != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t exp_digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++exp_digits;
  // "1e" and "1e+" are refused for lack of exponent digits, as is anything left after them.
  return exp_digits > 0 && i == s.size();
}

// The double of a number the JSON reader has already checked.
double numberOf(const base::JsonValue& v) { return std::strtod(std::string(v.Text()).c_str(), nullptr); }

// Numbers become doubles (as the model holds them) and objects keep the last
// of a repeated key, so a decoded value encodes the same way every time.
base::JsonValue normalised(const base::JsonValue& v) {
  using Kind = base::JsonValue::Kind;
  switch (v.kind()) {
    case Kind::kNumber: {
      // strtod turns text such as 1e400 into infinity, which the next line refuses.
      double d = numberOf(v);
      if (!std::isfinite(d)) throw base::Wrapf(base::ErrJSONType, "number {} out of range", v.Text());
      return base::JsonValue::Float(d);
    }
    case Kind::kArray: {
      base::JsonValue out = base::JsonValue::Array();
      out.Reserve(v.size());
      for (const base::JsonValue& item : v.Items()) out.Push(normalised(item));
      return out;
    }
    case Kind::kObject: {
      // Later members overwrite earlier ones, so the last duplicate wins; members are then added
      // in the map's sorted key order.
      std::map<std::string_view, const base::JsonValue*> last;
      for (const auto& m : v.Members()) last[m.Key()] = &m.Value();
      base::JsonValue out = base::JsonValue::Map();
      out.Reserve(last.size());
      for (const auto& [key, value] : last) out.Add(key, normalised(*value));
      return out;
    }
    default:
      // Strings, booleans and null pass through unchanged.
      return v;
  }
}

// The shortest digits that read back to `v`, written without an exponent:
// 1e23 is 1 and 23 zeros (fixed notation of the exact double would print
// 99999999999999991611392), 1.5e-7 is 0.00000015.
std::string fixedShortest(double v) {
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to v, always with
  // an 'e'.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e+02"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading '-' but not '+', hence the strip.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // -1.5e-07 gives digits "15" and point -6, so "0." plus six zeros plus "15"; 0 gives "0e+00",
  // point 1, and prints "0" (or "-0").
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

void validateRuleTail(const Rule& rule, valid::StructLevel& report) {
  // A cap on re-notifications is reported when re-notification is off.
  if (rule.renotify_minutes == 0 && rule.max_renotify != 0) report.ReportError("max_renotify", "max_renotify_dep");
  for (std::size_t i = 0; i < rule.conditions.size(); ++i) {
    const Condition& c = rule.conditions[i];
    // A string value such as "abc" for gte/lte is reported, since it would never compare.
    if ((c.op == "gte" || c.op == "lte") && !valueNumber(c.value)) {
      report.ReportError(fmt::format("conditions[{}].value", i), "condition_numeric");
    }
  }
  // Re-notification and an escalation ladder cannot both be set.
  if (rule.renotify_minutes > 0 && !rule.escalations.empty()) {
    report.ReportError("escalations", "escalation_renotify_conflict");
  }
  // Levels must strictly increase; for 30, 10, 20 only index 1 is reported, since previous follows
  // each level even when out of order.
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < rule.escalations.size(); ++i) {
    const EscalationLevel& level = rule.escalations[i];
    if (level.after_minutes <= previous) {
      report.ReportError(fmt::format("escalations[{}].after_minutes", i), "escalation_after_minutes_order");
    }
    previous = level.after_minutes;
    // Every level must name at least one schedule or account.
    if (level.schedules.empty() && level.accounts.empty()) {
      report.ReportError(fmt::format("escalations[{}]", i), "escalation_target_required");
    }
  }
}

void validateConditionValues(const Rule& rule, valid::StructLevel& report) {
  using Kind = base::JsonValue::Kind;
  for (std::size_t i = 0; i < rule.conditions.size(); ++i) {
    const base::JsonValue& v = rule.conditions[i].value;
    switch (v.kind()) {
      case Kind::kNull:
      case Kind::kBool:
      case Kind::kNumber:
        break;
      case Kind::kString:
        if (v.Text().size() > kMaxConditionValueBytes) {
          report.ReportError(fmt::format("conditions[{}].value", i), "condition_value_len");
        }
        break;
      // Arrays and objects are refused as condition values.
      default:
        report.ReportError(fmt::format("conditions[{}].value", i), "condition_scalar");
    }
  }
}

void validateRule(const Rule& rule, valid::StructLevel& report) {
  // Trigger checks come from rule_internal and run first; a source_silent rule needs no match
  // block.
  internal::validateTrigger(rule, report);
  if (!rule.IsSourceSilent()) {
    if (rule.match.IsZero()) report.ReportError("match", "match_required");
    if (rule.investigate && rule.match.min_level < kInvestigateMinLevel) {
      report.ReportError("investigate", "investigate_level");
    }
  }
  validateRuleTail(rule, report);
  validateConditionValues(rule, report);
}

// Registered while the program's objects are initialised, before main, so no
// validation can run without it.
const bool kRuleChecksRegistered = [] {
  // Ties validateRule to every valid::Struct call on a Rule, so Validate reports these checks
  // after the field rules.
  valid::RegisterStructValidation<Rule>(validateRule);
  return true;
}();

std::vector<std::string> distinctInOrder(const std::vector<EscalationLevel>& ladder,
                                         std::vector<std::string> EscalationLevel::*list) {
  std::vector<std::string> out;
  // The views point into the ladder's strings, which outlive this loop; out holds copies.
  std::unordered_set<std::string_view> seen;
  for (const EscalationLevel& level : ladder) {
    for (const std::string& s : level.*list) {
      if (seen.insert(s).second) out.push_back(s);
    }
  }
  return out;
}

}  // namespace

const valid::Fields<Match>& Match::Describe() {
  // Built once on first call and shared by every later decode, validation and encode.
  static const valid::Fields<Match> fields{
      {&Match::min_level, "min_level,omitempty", "gte=0"},
      {&Match::sources, "sources,omitempty", "max=64,dive,required,max=128"},
      {&Match::tags, "tags,omitempty", "max=64,dive,required,max=256"},
      {&Match::template_contains, "template_contains,omitempty", "max=500"},
  };
  return fields;
}

const valid::Fields<Condition>& Condition::Describe() {
  static const valid::Fields<Condition> fields{
      {&Condition::key, "key", "required,max=128"},
      {&Condition::op, "op", "oneof=eq neq gte lte"},
      {&Condition::value, "value"},
  };
  return fields;
}

const valid::Fields<FireAfter>& FireAfter::Describe() {
  static const valid::Fields<FireAfter> fields{
      {&FireAfter::count, "count", "gte=1,lte=100000"},
      {&FireAfter::window_minutes, "window_minutes", "gte=1,lte=525600"},
      {&FireAfter::distinct_sources, "distinct_sources,omitempty"},
  };
  return fields;
}

const valid::Fields<EscalationLevel>& EscalationLevel::Describe() {
  static const valid::Fields<EscalationLevel> fields{
      {&EscalationLevel::after_minutes, "after_minutes", "gt=0,lte=525600"},
      {&EscalationLevel::schedules, "schedules,omitempty", "max=20,dive,required,max=200"},
      {&EscalationLevel::accounts, "accounts,omitempty", "max=20,dive,required,max=128"},
      {&EscalationLevel::repeat_minutes, "repeat_minutes,omitempty", "gte=0,lte=525600"},
  };
  return fields;
}

const valid::Fields<Rule>& Rule::Describe() {
  static const valid::Fields<Rule> fields{
      {&Rule::name, "name", "required,max=200"},
      {&Rule::trigger, "trigger,omitempty", "omitempty"},
      {&Rule::match, "match"},
      {&Rule::conditions, "conditions,omitempty", "max=32,dive"},
      {&Rule::fire_after, "fire_after,omitempty", "omitempty"},
      {&Rule::identifier_keys, "identifier_keys,omitempty", "max=32,dive,required,max=128"},
      {&Rule::actions, "actions,omitempty", "max=32,dive,required,max=128"},
      {&Rule::dedup_window_minutes, "dedup_window_minutes,omitempty", "gte=0,lte=525600"},
      {&Rule::renotify_minutes, "renotify_minutes", "gte=0,lte=525600"},
      {&Rule::max_renotify, "max_renotify,omitempty", "gte=0,lte=525600"},
      {&Rule::investigate, "investigate,omitempty"},
      {&Rule::escalations, "escalations,omitempty", "max=10,dive"},
      {&Rule::auto_resolve_quiet_minutes, "auto_resolve_quiet_minutes,omitempty", "gte=0,lte=525600"},
  };
  return fields;
}

bool Match::Matches(std::int64_t level, std::string_view source, std::span<const std::string> event_tags,
                    std::string_view message_template) const {
  // A min_level of 0 admits every level.
  if (min_level > 0 && level < min_level) return false;
  if (!sources.empty() && std::find(sources.begin(), sources.end(), source) == sources.end()) return false;
  // At least one rule tag must appear among the event's tags, compared byte for byte.
  if (!tags.empty()) {
    bool any = false;
    for (const std::string& t : tags) {
      if (std::find(event_tags.begin(), event_tags.end(), t) != event_tags.end()) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  // An empty template_contains matches every template.
  return template_contains.empty() || message_template.find(template_contains) != std::string_view::npos;
}

bool Condition::Matches(const EventKeys& keys) const {
  auto it = keys.find(key);
  if (it == keys.end()) return false;
  // Compares text, so a rule value of 2.50 (held as 2.5) equals event text "2.5" but not "2.50".
  if (op == "eq") return it->second == valueString(value);
  if (op == "neq") return it->second != valueString(value);
  if (op == "gte" || op == "lte") {
    // Both sides must read as numbers, else false; NaN on either side makes both comparisons
    // false.
    std::optional<double> have = parseFloat(it->second);
    if (!have) return false;
    std::optional<double> want = valueNumber(value);
    if (!want) return false;
    return op == "gte" ? *have >= *want : *have <= *want;
  }
  // An op outside the four is false; validation refuses such ops anyway.
  return false;
}

bool MatchesEvent(const Rule& rule, std::int64_t level, std::string_view source, std::span<const std::string> tags,
                  std::string_view message_template, const EventKeys& keys) {
  // source_silent rules watch sources and never match single events.
  if (rule.IsSourceSilent()) return false;
  if (!rule.match.Matches(level, source, tags, message_template)) return false;
  for (const Condition& c : rule.conditions) {
    if (!c.Matches(keys)) return false;
  }
  return true;
}

// Order of first appearance across levels; a schedule named on two levels is listed once.
std::vector<std::string> Rule::ScheduleRefs() const { return distinctInOrder(escalations, &EscalationLevel::schedules); }

std::vector<std::string> Rule::AccountRefs() const { return distinctInOrder(escalations, &EscalationLevel::accounts); }

std::int64_t Rule::EffectiveDedupWindowMinutes() const {
  return dedup_window_minutes > 0 ? dedup_window_minutes : kDefaultDedupWindowMinutes;
}

std::string valueString(const base::JsonValue& value) {
  using Kind = base::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::kNumber:
      // Re-reads the stored text as a double and prints it without an exponent, matching how
      // events carry numbers as text.
      return fixedShortest(numberOf(value));
    case Kind::kString:
      return std::string(value.Text());
    case Kind::kBool:
      return value.BoolValue() ? "true" : "false";
    case Kind::kNull:
      return "<nil>";
    default:
      // Arrays and objects fail validation; this is never compared with
      // anything an event carries in practice.
      return base::EncodeJSON(value);
  }
}

std::optional<double> valueNumber(const base::JsonValue& value) {
  switch (value.kind()) {
    case base::JsonValue::Kind::kNumber:
      return numberOf(value);
    case base::JsonValue::Kind::kString:
      return parseFloat(value.Text());
    default:
      return std::nullopt;
  }
}

std::optional<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool sign = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    sign = true;
    s.remove_prefix(1);
  }
  // Tested on the original text because s has lost its sign.
  const bool negative = sign && text.front() == '-';
  if (base::EqualFoldASCII(s, "inf") || base::EqualFoldASCII(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Only unsigned "nan" reads; "-nan" falls through and fails wellFormedNumber.
  if (!sign && base::EqualFoldASCII(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The prefix is skipped for the shape check, but strtod reads the whole text, which it also
  // parses as hex.
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (!wellFormedNumber(hex ? s.substr(2) : s, hex)) return std::nullopt;
  // strtod needs a null-terminated string; wellFormedNumber has already ensured the whole text is
  // one number.
  std::string copy(text);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  // Too large for a double does not read; too small reads as what strtod
  // rounds it to.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

void FinishDecodedRule(Rule& rule) {
  // Makes condition numbers doubles and deduplicates object keys, so that encoding gives the same
  // bytes each time.
  for (Condition& c : rule.conditions) c.value = normalised(c.value);
}

Rule DecodeRule(std::string_view text) {
  Rule rule;
  // Throws the JSON errors named in the header before normalisation runs.
  valid::Decode(text, rule);
  FinishDecodedRule(rule);
  return rule;
}

// Describe's field order gives a fixed key order, so equal rules encode to equal bytes.
std::string EncodeRule(const Rule& rule) { return base::EncodeJSON(valid::ToJSON(rule)); }

// Empty when the rule passes every field rule and every check of validateRule.
std::vector<valid::FieldError> Validate(const Rule& rule) { return valid::Struct(rule); }

}  // namespace vn::config
