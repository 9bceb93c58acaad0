// Typed validation of a check's parameters (its `with` object) against the
// check-kind registry, and the value-type tests and budget arithmetic that
// every kind validator shares.
//
//   CheckParams with = ...;                                   // name -> JSON value
//   std::vector<valid::FieldError> problems = ValidateParams("traceroute", with, 10);
//   if (!paramTypeMismatch("duration", with["wait"]).empty()) { ... }  // "a duration such as ..."
//   Duration wait = budgetSpan(with["wait"]);                 // a number counts milliseconds
//
// Values are those of a decoded JSON document: number, string, boolean,
// list, object or null. Nothing here fails: a value that cannot be read
// counts as 0 or as not fitting, as each function says.
//
// Thread-safety: pure functions over the immutable registry; callable from
// any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/check_format.h"
#include "config/check_registry.h"
#include "valid/rules.h"

namespace vn::config {

// A check's parameters: name to any JSON value, in ascending byte order of
// the names.
using CheckParams = std::map<std::string, base::JsonValue>;

// The problems of `with` for a check of `kind` whose time limit is
// `timeout_seconds`, in this order; empty when acceptable:
//   - an unknown kind: only {"addon", "unknown_addon", "addon %q is not in the registry"};
//   - per name present, in byte order: "unknown_param" (also for a
//     parameter the service sets itself) or "param_type";
//   - per required parameter absent, in registry order: "required" (a
//     present null is a param_type problem instead);
//   - only when there is nothing above and the kind has a budget: at most
//     one "timeout_budget" problem on field "timeout_seconds".
std::vector<valid::FieldError> ValidateParams(std::string_view kind, const CheckParams& with,
                                              std::int64_t timeout_seconds);

// Empty when `value` fits the parameter type `type` ("string", "int",
// "bool", "duration", "int_list", "string_map", "object_list",
// "string_list"); otherwise what was expected, the words that follow "must
// be" in a message ("a string", "a list of integers", ...). An unknown type
// name never fits ("a supported type"); null fits no type.
std::string paramTypeMismatch(std::string_view type, const base::JsonValue& value);

// A number without a fractional part, or a string that, trimmed of white
// space, is a decimal integer with an optional sign that fits in 64 bits.
bool isInt(const base::JsonValue& value);

// A decimal integer with an optional "+" or "-" that fits in 64 bits, the
// whole of `text` (no trimming); nullopt otherwise.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// A duration value as a span: a number counts milliseconds (a fraction of a
// nanosecond dropped; beyond the range of Duration, its nearest end); a
// string in duration syntax, read untrimmed; anything else 0.
Duration budgetSpan(const base::JsonValue& value);

// A count value as an integer: a number truncated toward zero (beyond 64
// bits, its nearest end); a string trimmed of white space and read as a
// decimal integer; anything else, or a string that does not read, 0.
std::int64_t budgetFactor(const base::JsonValue& value);

// The worst-case run time of a kind with a budget, and the terms it is made
// of ("max_hops=30", "probes=3", "wait=1s").
struct WorstCase {
  Duration worst{0};
  std::vector<std::string> terms;
};

// The span (from `with`, else the parameter's default text) times the
// product of the factors (likewise); the product saturates at the range of
// Duration instead of wrapping. A kind without a budget gives 0 and no
// terms.
WorstCase budgetWorstCase(const AddonSpec& spec, const CheckParams& with);

// Empty when the kind has no budget or its worst case plus margin fits in
// `timeout_seconds` (equal fits); otherwise the refusal's message, naming the
// worst case, its terms, the margin and the timeout.
std::string budgetMismatch(const AddonSpec& spec, const CheckParams& with, std::int64_t timeout_seconds);

}  // namespace vn::config
