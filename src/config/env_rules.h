// The names and limits of a check's env (its named secret values), shared
// by the kinds that carry one, and the env rules of a browser check, whose
// sandbox keeps some names for itself.
//
//   isEnvName("API_TOKEN");                 // true
//   envNameReserved("node_options");        // true: NODE_ is the sandbox's
//   std::vector<valid::FieldError> bad = envProblems(check.env);
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "valid/rules.h"

namespace vn::config {

// The shape of an env name, as messages print it.
inline constexpr std::string_view kEnvNamePattern = "^[A-Z_][A-Z0-9_]{0,63}$";
// The most entries, bytes of one value, and bytes of all names and values.
inline constexpr std::size_t kMaxEnvEntries = 50;
inline constexpr std::size_t kMaxEnvTotalBytes = 32768;

// True when `name` matches kEnvNamePattern: 1 to 64 upper-case ASCII
// letters, digits and underscores, not beginning with a digit.
bool isEnvName(std::string_view name);

// True when the browser sandbox keeps `name` (compared in upper case) for
// itself: PATH, HOME, TMPDIR, the proxy variables, or a name beginning with
// NODE_, PLAYWRIGHT_, PW_, BROWSERCHECK_ or LD_.
bool envNameReserved(std::string_view name);

// The problems of a browser check's env (nullopt: none given): the count,
// each entry's name and value in name order, then the total size.
std::vector<valid::FieldError> envProblems(const std::optional<std::map<std::string, std::string>>& env);

}  // namespace vn::config
