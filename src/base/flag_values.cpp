// The built-in flag values, OptionalBool and the environment readers.
#include <charconv>
#include <cstdlib>

#include "base/flags.h"
#include "base/flags_internal.h"

namespace vn::base {
namespace internal {

std::optional<bool> ParseBool(std::string_view text) {
  // Only these six spellings of each value parse; anything else, such as "yes" or " true", gives
  // std::nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

IntParse ParseInt64(std::string_view text, std::int64_t* out) {
  // from_chars reads a leading "-" but not "+", and must not see "+-5".
  const bool plus = !text.empty() && text[0] == '+';
  const std::string_view number = plus ? text.substr(1) : text;
  const std::string_view digits = !plus && !number.empty() && number[0] == '-' ? number.substr(1) : number;
  // Rejects "", a lone "-", hex, spaces and a second sign before from_chars sees the text.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return IntParse::kSyntax;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // A digit run past the int64 range passes the digit check and reports kRange rather than
  // kSyntax.
  if (ec == std::errc::result_out_of_range) return IntParse::kRange;
  if (ec != std::errc() || end != number.data() + number.size()) return IntParse::kSyntax;
  *out = v;
  return IntParse::kOk;
}

void IntValue::Set(std::string_view text) {
  switch (ParseInt64(text, &v_)) {
    case IntParse::kOk: return;
    // The sentinel carries only the short reason; ParseOne adds the flag and value around it.
    case IntParse::kSyntax: throw ErrFlagValueSyntax;
    case IntParse::kRange: throw ErrFlagValueRange;
  }
}

void BoolValue::Set(std::string_view text) {
  const std::optional<bool> v = ParseBool(text);
  if (!v) throw ErrFlagValueSyntax;
  v_ = *v;
}

void DurationValue::Set(std::string_view text) {
  try {
    v_ = ParseDuration(text);
  } catch (const DurationError&) {
    // Every built-in kind gives the same short reason; the flag line already
    // quotes the text that failed.
    throw ErrFlagValueSyntax;
  }
}

}  // namespace internal

std::string OptionalBool::String() const {
  // An unset value prints as "", distinct from "false".
  if (!set) return "";
  return value ? "true" : "false";
}

void OptionalBool::Set(std::string_view text) {
  const std::optional<bool> v = internal::ParseBool(text);
  if (!v) throw ErrFlagValueSyntax;
  value = *v;
  // set records that a value was given, even one equal to the default.
  set = true;
}

OptionalBool NewOptionalBoolFromEnv(const char* var) {
  OptionalBool b;
  const char* text = std::getenv(var);
  // An unset variable leaves set false, as does an unparsable one below.
  if (text == nullptr) return b;
  // An unparsable value is ignored on purpose: the built-in default applies.
  if (const std::optional<bool> v = internal::ParseBool(text)) {
    b.value = *v;
    b.set = true;
  }
  return b;
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* text = std::getenv(name);
  // An empty value counts as unset here; EnvIntOr and EnvDurationOr see it as a failed parse,
  // which falls back all the same.
  if (text == nullptr || *text == '\0') return fallback;
  return text;
}

std::int64_t EnvIntOr(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::int64_t v = 0;
  // Syntax and range failures fall back alike, with no error.
  if (internal::ParseInt64(text, &v) != internal::IntParse::kOk) return fallback;
  return v;
}

Duration EnvDurationOr(const char* name, Duration fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  try {
    return ParseDuration(text);
  } catch (const DurationError&) {
    return fallback;  // an unparsable value falls back, by contract
  }
}

}  // namespace vn::base
