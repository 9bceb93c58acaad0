/*
 * Checks the env of a check, the named values it carries. isEnvName checks the shape of a name and
 * envNameReserved checks the names the browser sandbox keeps for itself. envProblems runs both
 * over every entry, then checks the value limits and the total size, and returns every problem it
 * finds rather than stopping at the first.
 */
#include "config/env_rules.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "config/check_format.h"
#include "config/http_check.h"

namespace vn::config {

// Allows 1 to 64 bytes of A-Z, digits and underscore, with no digit first: "A_1" passes, while
// "9A" and "api_token" fail.
bool isEnvName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool envNameReserved(std::string_view name) {
  // An exact name matches only after upper-casing, so "path" and "Path" count as PATH.
  static constexpr std::string_view kNames[] = {"PATH",       "HOME",     "TMPDIR",   "HTTP_PROXY",
                                                "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"};
  static constexpr std::string_view kPrefixes[] = {"NODE_", "PLAYWRIGHT_", "PW_", "BROWSERCHECK_", "LD_"};
  std::string upper = base::UpperASCII(name);
  for (std::string_view n : kNames) {
    if (upper == n) return true;
  }
  for (std::string_view p : kPrefixes) {
    if (std::string_view(upper).starts_with(p)) return true;
  }
  return false;
}

// Each entry gives at most one problem, taken from the first failing test in the order name shape,
// reserved name, value size, then the "enc:" prefix. A lower-case name fails the shape test first
// and never reaches the reserved test.
std::vector<valid::FieldError> envProblems(const std::optional<std::map<std::string, std::string>>& env) {
  std::vector<valid::FieldError> out;
  if (!env) return out;
  // Too many entries adds a problem, but the entries are still checked one by one.
  if (env->size() > kMaxEnvEntries) {
    out.push_back({"env", "max", fmt::format("env has {} variables; the most is {}", env->size(), kMaxEnvEntries)});
  }
  std::size_t total = 0;
  for (const auto& [name, value] : *env) {
    // Every entry's name and value bytes count toward the total, including entries that had their
    // own problem.
    total += name.size() + value.size();
    std::string field = "env." + name;
    if (!isEnvName(name)) {
      out.push_back({"env", "env_name", fmt::format("env name {} must match {}", quoteName(name), kEnvNamePattern)});
    } else if (envNameReserved(name)) {
      out.push_back({field, "env_reserved", fmt::format("env {} is reserved by the browser sandbox", name)});
    } else if (value.size() > kMaxEnvValueBytes) {
      out.push_back(
          {field, "max_bytes", fmt::format("env {} is {} bytes; the most is {}", name, value.size(), kMaxEnvValueBytes)});
    } else if (value.starts_with("enc:")) {
      out.push_back({field, "reserved_prefix", fmt::format("env {} must not begin with the reserved prefix enc:", name)});
    }
  }
  if (total > kMaxEnvTotalBytes) {
    out.push_back({"env", "max_bytes", fmt::format("env is {} bytes; the most is {}", total, kMaxEnvTotalBytes)});
  }
  return out;
}

}  // namespace vn::config
