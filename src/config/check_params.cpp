/*
 * Validates a check's `with` parameters against the addon registry and works out whether its
 * worst-case run time fits the check's timeout. ValidateParams looks up the kind, tests each
 * present value through paramTypeMismatch (fits, then expectation for the wording), then checks
 * required names. Only when nothing failed does it call budgetMismatch, which builds on
 * budgetWorstCase. budgetWorstCase reads each budget parameter through budgetValue, so an absent
 * value falls back to the registry's default text, which budgetSpan or budgetFactor then reads.
 * The multiplications and additions in the budget saturate at the int64 ends instead of wrapping,
 * so oversized inputs still produce a refusal.
 */
#include "config/check_params.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.h"

namespace vn::config {
namespace {

using base::JsonValue;
using Kind = JsonValue::Kind;

// These int64 ends serve both as parseDecimal's overflow bound and as the values the saturating
// helpers pin to.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

}  // namespace

// Only ASCII digits after at most one sign are accepted, with no spaces, underscores or hex
// prefix; callers that allow white space trim before calling.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Empty text or a bare sign has no digits and is rejected.
  if (s.empty()) return std::nullopt;
  // Accumulate toward the negative end, which holds one value more.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Overflow guard: v*10 - digit must stay >= kMinInt, and integer division truncating toward
    // zero gives the smallest v that still fits. For example, at v = -922337203685477580, digit 8
    // lands exactly on kMinInt, while digit 9 makes the bound -922337203685477579 and is rejected.
    if (v < (kMinInt + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!negative) {
    // A magnitude of 2^63 exists only on the negative side, so "9223372036854775808" fails here
    // while "-9223372036854775808" returns kMinInt.
    if (v == kMinInt) return std::nullopt;
    v = -v;
  }
  return v;
}

namespace {

// Truncates toward zero, holding the result to the range of int64.
std::int64_t saturatingTrunc(double f) {
  // NaN has no nearest end, so it reads as 0.
  if (std::isnan(f)) return 0;
  const double t = std::trunc(f);
  if (t >= 9223372036854775807.0) return kMaxInt;  // 2^63 and above
  // -2^63 is exact as a double, so the <= also maps that exact value to kMinInt without needing
  // the cast.
  if (t <= -9223372036854775808.0) return kMinInt;
  return static_cast<std::int64_t>(t);
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // On overflow, the sign of the true product picks the end: mixed signs give kMinInt and equal
  // signs give kMaxInt. For example, 2^62 × 4 gives kMaxInt.
  return (a < 0) != (b < 0) ? kMinInt : kMaxInt;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Addition can only overflow when both operands share a sign, so a's sign alone decides the end.
  return a < 0 ? kMinInt : kMaxInt;
}

// The match is exact and case-sensitive, and the text is not trimmed, so " true" and "tRUE" do not
// fit.
bool isBoolText(std::string_view s) {
  static constexpr std::string_view kWords[] = {"1", "t", "T", "TRUE", "true", "True",
                                                "0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool isIntListText(std::string_view s) {
  for (;;) {
    const std::size_t comma = s.find(',');
    // Each comma-separated piece, once trimmed, must parse, so an empty piece fails: "" and "200,"
    // are rejected while "200, 301" passes. With no comma left, substr(0, npos) takes the rest as
    // the final piece.
    if (!parseDecimal(base::TrimSpace(s.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// A null value matches none of the kind tests below, and an unknown type name reaches the final
// false.
bool fits(std::string_view type, const JsonValue& v) {
  const Kind k = v.kind();
  if (type == "string") return k == Kind::kString;
  if (type == "int") return isInt(v);
  if (type == "bool") return k == Kind::kBool || (k == Kind::kString && isBoolText(v.Text()));
  // Any number counts as milliseconds, including negative or fractional ones. Text must pass
  // parseDurationText without trimming, so " 2s" is refused.
  if (type == "duration") return k == Kind::kNumber || (k == Kind::kString && parseDurationText(v.Text()));
  if (type == "int_list") {
    if (k == Kind::kArray) {
      for (const JsonValue& e : v.Items()) {
        if (!isInt(e)) return false;
      }
      return true;
    }
    if (k == Kind::kString) return isIntListText(v.Text());
    // A lone integral number or an integer string stands for a one-element list.
    return isInt(v);
  }
  if (type == "string_map") {
    if (k != Kind::kObject) return false;
    for (const JsonValue::Member& m : v.Members()) {
      if (m.Value().kind() != Kind::kString) return false;
    }
    return true;
  }
  if (type == "object_list") {
    if (k != Kind::kArray) return false;
    for (const JsonValue& e : v.Items()) {
      if (e.kind() != Kind::kObject) return false;
    }
    return true;
  }
  if (type == "string_list") {
    // A single string stands for a one-element list.
    if (k == Kind::kString) return true;
    if (k != Kind::kArray) return false;
    for (const JsonValue& e : v.Items()) {
      if (e.kind() != Kind::kString) return false;
    }
    return true;
  }
  return false;
}

// The phrases complete "must be" in ValidateParams' message, and the type names must match those
// that fits recognises.
std::string expectation(std::string_view type) {
  if (type == "string") return "a string";
  if (type == "int") return "an integer";
  if (type == "bool") return "a boolean";
  if (type == "duration") return "a duration such as \"500ms\" or \"2s\"";
  if (type == "int_list") return "a list of integers";
  if (type == "string_map") return "a map of strings";
  if (type == "object_list") return "a list of objects";
  if (type == "string_list") return "a list of strings";
  return "a supported type";
}

// with[name], else the parameter's default text as a string value.
JsonValue budgetValue(const AddonSpec& spec, const CheckParams& with, const std::string& name) {
  // A present null is returned as is and later reads as 0; only absence falls back to the default.
  // A name the spec lacks gives an empty string, which also reads as 0.
  if (auto it = with.find(name); it != with.end()) return it->second;
  const AddonParam* p = spec.FindParam(name);
  return JsonValue::String(p ? std::string_view(p->default_text) : std::string_view());
}

}  // namespace

std::string paramTypeMismatch(std::string_view type, const JsonValue& value) {
  if (fits(type, value)) return {};
  return expectation(type);
}

bool isInt(const JsonValue& value) {
  if (value.kind() == Kind::kNumber) {
    std::optional<double> f = numberValue(value);
    // isfinite keeps infinities out, because trunc of an infinity equals itself and would
    // otherwise pass.
    return f && std::isfinite(*f) && std::trunc(*f) == *f;
  }
  // Integer strings are trimmed, unlike bool and duration text.
  if (value.kind() == Kind::kString) return parseDecimal(base::TrimSpace(value.Text())).has_value();
  return false;
}

Duration budgetSpan(const JsonValue& value) {
  if (value.kind() == Kind::kNumber) {
    std::optional<double> ms = numberValue(value);
    // Milliseconds times 1e6 gives nanoseconds, the unit of Duration's count. For example, 0.0015
    // gives 1500ns, and saturatingTrunc drops anything below a nanosecond.
    return Duration{saturatingTrunc(*ms * 1e6)};
  }
  if (value.kind() == Kind::kString) return parseDurationText(value.Text()).value_or(Duration{0});
  return Duration{0};
}

std::int64_t budgetFactor(const JsonValue& value) {
  if (value.kind() == Kind::kNumber) return saturatingTrunc(*numberValue(value));
  if (value.kind() == Kind::kString) return parseDecimal(base::TrimSpace(value.Text())).value_or(0);
  return 0;
}

// The terms list the factors in registry order, then the span. At traceroute's defaults this gives
// 30 × 3 = 90 and 1s × 90 = 90s. A factor of 0, or one that does not read, makes the worst case 0.
WorstCase budgetWorstCase(const AddonSpec& spec, const CheckParams& with) {
  WorstCase out;
  if (!spec.budget) return out;
  const AddonBudget& b = *spec.budget;
  const Duration span = budgetSpan(budgetValue(spec, with, b.span));
  // Starting at 1 lets a budget with no factors, such as portscan's, yield the span itself.
  std::int64_t product = 1;
  for (const std::string& f : b.factors) {
    const std::int64_t n = budgetFactor(budgetValue(spec, with, f));
    out.terms.push_back(fmt::format("{}={}", f, n));
    product = saturatingMul(product, n);
  }
  out.terms.push_back(fmt::format("{}={}", b.span, durationText(span)));
  out.worst = Duration{saturatingMul(span.count(), product)};
  return out;
}

std::string budgetMismatch(const AddonSpec& spec, const CheckParams& with, std::int64_t timeout_seconds) {
  if (!spec.budget) return {};
  const WorstCase wc = budgetWorstCase(spec, with);
  const std::int64_t need = saturatingAdd(wc.worst.count(), spec.budget->margin.count());
  // The timeout is converted to nanoseconds with saturation, and equality fits. Traceroute's 90s
  // plus its 2s margin needs 92 seconds, so 92 passes and 91 is refused.
  if (saturatingMul(timeout_seconds, 1'000'000'000) >= need) return {};
  return fmt::format(
      "{} worst case {} ({}) plus {} margin exceeds timeout_seconds {} ({}s); raise timeout_seconds or lower these "
      "parameters",
      spec.name, durationText(wc.worst), fmt::join(wc.terms, ", "), durationText(spec.budget->margin),
      timeout_seconds, timeout_seconds);
}

std::vector<valid::FieldError> ValidateParams(std::string_view kind, const CheckParams& with,
                                              std::int64_t timeout_seconds) {
  std::vector<valid::FieldError> out;
  const AddonSpec* spec = FindAddon(kind);
  if (spec == nullptr) {
    out.push_back({"addon", "unknown_addon", fmt::format("addon {} is not in the registry", quoteText(kind))});
    return out;
  }
  // std::map keeps the names in ascending byte order already.
  for (const auto& [name, value] : with) {
    const std::string field = "with." + name;
    const AddonParam* p = spec->FindParam(name);
    // A parameter marked nest_set is in the registry but is not the user's to give, so supplying
    // it reads as unknown.
    if (p == nullptr || p->nest_set) {
      out.push_back({field, "unknown_param", fmt::format("{} is not a parameter of {}", field, spec->name)});
      continue;
    }
    if (std::string want = paramTypeMismatch(p->type, value); !want.empty()) {
      out.push_back({field, "param_type", fmt::format("{} must be {}", field, want)});
    }
  }
  for (const AddonParam& p : spec->params) {
    // Presence, not value, satisfies this test: a null url passes here but has already failed the
    // type check.
    if (p.required && !with.contains(p.name)) {
      out.push_back({"with." + p.name, "required", "with." + p.name + " is required by " + spec->name});
    }
  }
  // budgetFactor and budgetSpan turn bad input into 0, so the budget is judged only when every
  // parameter is known and well typed; otherwise a misleading refusal could follow.
  if (out.empty() && spec->budget) {
    if (std::string msg = budgetMismatch(*spec, with, timeout_seconds); !msg.empty()) {
      out.push_back({"timeout_seconds", "timeout_budget", std::move(msg)});
    }
  }
  return out;
}

}  // namespace vn::config
