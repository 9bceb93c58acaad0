// A browser check's own rules (check_hooks.h): the sandbox's interval floor
// and timeout ceiling, the script's size, the URL's shape, the step count,
// then the env rules of env_rules.h.
#include <fmt/format.h>

#include <cmath>

#include "config/check.h"
#include "config/check_hooks.h"
#include "config/env_rules.h"
#include "config/http_check.h"

namespace vn::config {
namespace {

constexpr std::int64_t kMinInterval = 300;
constexpr std::int64_t kDefaultTimeout = 60;
constexpr std::int64_t kMaxTimeout = 120;
constexpr std::size_t kMaxScriptBytes = 262144;
constexpr std::int64_t kMaxSteps = 20;

// max_steps as a whole number, from a number or from text that holds a
// decimal integer; nullopt for anything else (its type rule reports that).
std::optional<double> stepCount(const base::JsonValue& v) {
  if (v.kind() == base::JsonValue::Kind::kNumber) return numberValue(v);
  if (v.kind() == base::JsonValue::Kind::kString && isInt(v)) return static_cast<double>(budgetFactor(v));
  return std::nullopt;
}

}  // namespace

std::vector<valid::FieldError> browserCheckProblems(const Check& check) {
  std::vector<valid::FieldError> out;
  if (check.interval_seconds >= 1 && check.interval_seconds < kMinInterval) {
    out.push_back({"interval_seconds", "browsercheck_interval",
                   fmt::format("a browsercheck's interval_seconds must be at least {}; {} was asked for", kMinInterval,
                               check.interval_seconds)});
  }
  std::int64_t timeout = check.timeout_seconds > 0 ? check.timeout_seconds : kDefaultTimeout;
  if (timeout > kMaxTimeout) {
    out.push_back({"timeout_seconds", "browsercheck_timeout",
                   fmt::format("timeout_seconds {} is above the browser sandbox's limit of {} seconds", timeout,
                               kMaxTimeout)});
  }
  if (check.timeout_seconds == 0 && check.interval_seconds > 0 && check.interval_seconds <= kDefaultTimeout) {
    out.push_back({"timeout_seconds", "timeout_below_interval",
                   fmt::format("a browsercheck's default timeout_seconds {} must be below interval_seconds {}; set "
                               "timeout_seconds or raise the interval",
                               kDefaultTimeout, check.interval_seconds)});
  }
  ParamView params(check.with);
  if (const base::JsonValue* script = params.Find("script");
      script != nullptr && script->kind() == base::JsonValue::Kind::kString) {
    if (script->Text().empty()) {
      out.push_back({"with.script", "required", "with.script must not be empty"});
    } else if (script->Text().size() > kMaxScriptBytes) {
      out.push_back({"with.script", "max_bytes",
                     fmt::format("with.script is {} bytes; the most is {}", script->Text().size(), kMaxScriptBytes)});
    }
  }
  if (const base::JsonValue* url = params.Find("url"); url != nullptr && url->kind() == base::JsonValue::Kind::kString) {
    std::optional<URLParts> u = parseURL(url->Text());
    // User information is not refused here: the script may need it.
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname.empty()) {
      out.push_back({"with.url", "url", "with.url must be an absolute http or https URL"});
    }
  }
  // Text that holds an integer passes the parameter's type rule, so it is
  // held to the same range as a number: the agent reads both the same way.
  if (const base::JsonValue* steps = params.Find("max_steps"); steps != nullptr) {
    if (std::optional<double> n = stepCount(*steps);
        n && !(std::floor(*n) == *n && *n >= 1 && *n <= static_cast<double>(kMaxSteps))) {
      out.push_back({"with.max_steps", "range", fmt::format("with.max_steps must be between 1 and {}", kMaxSteps)});
    }
  }
  for (valid::FieldError& p : envProblems(check.env)) out.push_back(std::move(p));
  return out;
}

}  // namespace vn::config
