/*
 * Collects every problem in a check definition and prices what running a check costs. Validate
 * starts from the record's own field rules, appends the cross-field rules, then adds the
 * parameter, agent-only, per-kind and browser rules. It never stops early, so callers get all
 * problems in a fixed order. LocalOnlyProblems lets a local-only kind through only on an edit that
 * keeps its kind and parameters. SlotCost scales SlotWeight by runs per minute and reserved
 * regions.
 */
#include "config/check_validate.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "config/check_hooks.h"
#include "config/check_kinds.h"

namespace vn::config {
namespace {

using base::JsonValue;
using valid::FieldError;

constexpr std::int64_t kIntervalFloor = 5;
constexpr std::int64_t kDomainIntervalFloor = 3600;
constexpr double kBrowserWeight = 20;
constexpr double kDefaultPingCount = 3;

void append(std::vector<FieldError>& out, std::vector<FieldError> more) {
  for (FieldError& e : more) out.push_back(std::move(e));
}

// The parameters as stored JSON: keys sorted at every level.
std::string canonical(const CheckParams& with) { return base::EncodeJSON(valid::ToJSON(with), base::JsonForm::kStored); }

// An icmpping count as a weight: a number, or decimal text, of at least 1.
std::optional<double> pingCount(const JsonValue& v) {
  std::optional<double> n;
  if (v.kind() == JsonValue::Kind::kNumber) {
    n = numberValue(v);
  } else if (v.kind() == JsonValue::Kind::kString) {
    std::string_view text = base::TrimSpace(v.Text());
    // Decimal only: no hexadecimal floats, no words such as Inf.
    if (text.find_first_of("xXnN") == std::string_view::npos) n = parseFloat(text);
  }
  // Values such as 0.5, "0", "Inf" or a boolean return nothing, and the caller falls back to 3.
  if (!n || !std::isfinite(*n) || *n < 1) return std::nullopt;
  return n;
}

}  // namespace

std::vector<FieldError> Validate(const Check& c) {
  std::vector<FieldError> out = valid::Struct(c);
  const std::int64_t interval = c.interval_seconds;
  // Floors apply only to positive intervals; zero is reported as required further down. An
  // interval of 3 gets the record's min problem first and then this one.
  if (interval >= 1 && interval < kIntervalFloor) {
    out.push_back({"interval_seconds", "interval_floor",
                   fmt::format("interval_seconds {} is below the floor of {} seconds", interval, kIntervalFloor)});
  }
  if (c.addon == "domainexpiry" && interval >= 1 && interval < kDomainIntervalFloor) {
    out.push_back({"interval_seconds", "interval_floor",
                   fmt::format("interval_seconds {} is below the floor of {} seconds: a domain's expiry changes by "
                               "the day, and each run is a registry lookup from Vigilnest's fleet",
                               interval, kDomainIntervalFloor)});
  }
  if (c.timeout_seconds > 0 && interval > 0 && c.timeout_seconds >= interval) {
    out.push_back({"timeout_seconds", "timeout_below_interval",
                   fmt::format("timeout_seconds {} must be below interval_seconds {}", c.timeout_seconds, interval)});
  }
  if (interval == 0) out.push_back({"interval_seconds", "required", "interval_seconds is required"});

  const AddonSpec* spec = FindAddon(c.addon);
  // An unknown kind has no spec, so it is treated as multi-placement and still needs sources.
  const bool single = spec != nullptr && spec->placement == PlacementSingle;
  if (!single && c.sources.empty()) out.push_back({"sources", "required", "sources is required"});
  if (single && c.sources.size() >= 2) {
    out.push_back({"sources", "single_placement",
                   fmt::format("{} is checked once from one location; name at most one source, or none and the "
                               "nest picks one ({} named)",
                               c.addon, c.sources.size())});
  }
  // Only the first repeat is reported: a,b,a,b gives one problem, about a.
  std::set<std::string_view> seen;
  for (const std::string& s : c.sources) {
    if (!seen.insert(s).second) {
      out.push_back({"sources", "unique", fmt::format("sources names {} more than once", quoteText(s))});
      break;
    }
  }

  if (!c.addon.empty()) {
    // With no timeout set, parameters are judged against the kind's default. A traceroute at its
    // default fails its budget, while 92 seconds passes.
    append(out, ValidateParams(c.addon, c.with, c.timeout_seconds >= 1 ? c.timeout_seconds : EffectiveTimeoutSeconds(c)));
  }
  append(out, agentOnlyProblems(c));
  append(out, ex5Problems(c));
  if (c.addon == "browsercheck") {
    append(out, browserCheckProblems(c));
  } else if (!IsEnvCapable(c.addon) && c.env) {
    out.push_back({"env", "browsercheck_only", "env is only for a browsercheck, httpcheck, synthetic, smtpcheck, imapcheck or popcheck"});
  }
  // The comparison uses vantage points, not named sources, so domainexpiry refuses any down_from
  // above 1.
  if (c.alert_if && VantagePoints(c) < c.alert_if->down_from) {
    out.push_back({"alert_if.down_from", "down_from_sources",
                   fmt::format("{} vantage points requested, {} named", c.alert_if->down_from, c.sources.size())});
  }
  return out;
}

std::vector<FieldError> LocalOnlyProblems(const Check& c, const Check* prior) {
  const AddonSpec* spec = FindAddon(c.addon);
  if (spec == nullptr || !spec->local_only) return {};
  // Comparing sorted JSON ignores key order, nested objects included, so renaming an unchanged
  // stored check passes.
  if (prior != nullptr && prior->addon == c.addon && canonical(prior->with) == canonical(c.with)) return {};
  return {{"addon", "local_only",
           fmt::format("{} runs only from the agent's local config (enable_addons and a check in the agent's own "
                       "YAML), never from a check stored here",
                       c.addon)}};
}

double SlotWeight(const Check& c) {
  if (c.addon == "browsercheck") return kBrowserWeight;
  if (c.addon == "httpcheck") {
    auto body = c.with.find("body");
    const bool has_body = body != c.with.end() && body->second.kind() == JsonValue::Kind::kString &&
                          !body->second.Text().empty();
    return has_body ? 2 : 1;
  }
  if (c.addon == "synthetic") return SyntheticSlotWeight(c.with);
  if (c.addon == "icmpping") {
    auto count = c.with.find("count");
    if (count == c.with.end()) return kDefaultPingCount;
    return pingCount(count->second).value_or(kDefaultPingCount);
  }
  return 1;
}

double SlotCost(const Check& c) {
  // Example: an httpcheck with a body, run every 30 s in three reserved regions, costs 2 × 2 × 3 =
  // 12.
  if (!IsEnabled(c) || c.interval_seconds <= 0) return 0;
  const double regions = static_cast<double>(std::max<std::int64_t>(1, FleetSources(c)));
  return SlotWeight(c) * (60.0 / static_cast<double>(c.interval_seconds)) * regions;
}

}  // namespace vn::config
