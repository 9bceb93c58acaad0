// Synthetic multi-step checks: up to 10 HTTP requests run in order, joined
// by {{name}} placeholders that name a plain variable (with.variables), a
// value an earlier step extracted, or a secret variable (the check's env).
// This header is the step model's readers; the validation is
// syntheticProblems and the slot weight SyntheticSlotWeight (check_hooks.h);
// where secrets go is synthetic_secrets.h.
//
//   std::optional<std::vector<const base::JsonValue*>> steps = syntheticSteps(check.with);
//   for (const StepTemplate& t : stepTemplates(*(*steps)[0])) {
//     for (const std::string& name : templateRefs(t.text)) { ... }
//   }
//   urlAuthorityEnd("https://{{host}}/x");   // 16: a placeholder in the authority
//
// The readers never fail: a malformed part yields nothing.
//
// Thread-safety: pure functions over fixed tables.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_params.h"

namespace vn::config {

// Limits of a synthetic definition.
inline constexpr std::size_t kMaxSyntheticSteps = 10;
inline constexpr std::size_t kMaxSyntheticVariables = 20;
inline constexpr std::size_t kMaxStepNameBytes = 64;
inline constexpr std::size_t kMaxStepExtractions = 10;
inline constexpr std::int64_t kSyntheticDefaultTimeout = 30;
inline constexpr std::int64_t kSyntheticMaxTimeout = 60;

// The shape of a plain variable's or an extraction's name, as messages
// print it.
inline constexpr std::string_view kVarNamePattern = "^[A-Za-z_][A-Za-z0-9_]{0,63}$";

// True when `name` matches kVarNamePattern: 1 to 64 ASCII letters, digits
// and underscores, not beginning with a digit.
bool isVarName(std::string_view name);

// The keys a step may carry and the parameter type each must have, in
// ascending key order.
const std::map<std::string_view, std::string_view>& syntheticStepParams();

// The step objects in order when with.steps is a list of objects (an empty
// list gives an empty vector); nullopt otherwise. The pointers refer into
// `with`, which must outlive them.
std::optional<std::vector<const base::JsonValue*>> syntheticSteps(const CheckParams& with);

// The names a step extracts: the `var` of each object in its `extract` list
// that is a valid name, in list order, repeats kept.
std::vector<std::string> syntheticExtractions(const base::JsonValue& step);

// One text of a step that may hold placeholders.
struct StepTemplate {
  std::string field;      // relative to the step: "url", "headers.<name>", "body"
  std::string_view text;  // refers into the step
};

// The step's templates in order: url, each string header value in
// ascending header-name order, body.
std::vector<StepTemplate> stepTemplates(const base::JsonValue& step);

// The names of the placeholders of `text`, each once, in order of first
// appearance. "{{ name }}", a name over 64 characters and other text in
// braces are literal text.
std::vector<std::string> templateRefs(std::string_view text);

// The byte offset where the authority of `url` ends: the first "/", "?" or
// "#" after the first "://"; the whole length when there is no "://" or
// nothing of those follows it.
std::size_t urlAuthorityEnd(std::string_view url);

// `text` with each placeholder whose name is a key of `plain` replaced by
// its value (inserted literally, not scanned again); other placeholders
// stay as written.
std::string fillPlainVariables(std::string_view text, const std::map<std::string, std::string>& plain);

}  // namespace vn::config
