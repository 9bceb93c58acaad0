/*
 * Derives the values a check record implies and builds the work items for its agents. The Describe
 * tables list each record's JSON keys and validation tags. The free functions work out the
 * effective timeout, down threshold and vantage points from the registry's AddonSpec, compose the
 * owned alert rule, fill single-placement defaults and build per-source assignments with stable
 * identifiers. PlacementKey and PickPlacement together pick one agent by rendezvous hashing.
 */
#include "config/check.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/unicode.h"

namespace vn::config {
namespace {

// One level sets both the generated rule's min_level and each assignment's down_level, so the two
// agree on what counts as down.
constexpr std::int64_t kDownLevel = 400;
constexpr std::int64_t kPlacementInterval = 86400;
constexpr std::int64_t kPlacementTimeout = 30;

}  // namespace

const valid::Fields<AlertIf>& AlertIf::Describe() {
  static const valid::Fields<AlertIf> fields{
      {&AlertIf::down_from, "down_from,omitempty", "omitempty,min=1"},
  };
  return fields;
}

const valid::Fields<Check>& Check::Describe() {
  static const valid::Fields<Check> fields{
      {&Check::name, "name", "required,max=200"},
      {&Check::addon, "addon", "required,max=64"},
      {&Check::with, "with,omitempty", "max=32"},
      {&Check::interval_seconds, "interval_seconds", "omitempty,min=5,max=86400"},
      {&Check::timeout_seconds, "timeout_seconds,omitempty", "min=0,max=3600"},
      {&Check::sources, "sources", "max=64,dive,required,max=128"},
      {&Check::enabled, "enabled,omitempty"},
      {&Check::alert_if, "alert_if,omitempty", "omitempty"},
      {&Check::env, "env,omitempty", "omitempty,max=50,dive,keys,max=64,endkeys,max=4096"},
      {&Check::run_script_version, "-"},
      {&Check::placement_note, "placement_note"},
  };
  return fields;
}

const valid::Fields<Assignment>& Assignment::Describe() {
  static const valid::Fields<Assignment> fields{
      {&Assignment::id, "id"},
      {&Assignment::addon, "addon"},
      {&Assignment::with, "with"},
      {&Assignment::interval, "interval"},
      {&Assignment::sample_interval, "sample_interval"},
      {&Assignment::timeout, "timeout"},
      {&Assignment::report, "report"},
      {&Assignment::down_level, "down_level"},
  };
  return fields;
}

// The pattern is anchored at both ends, so PartialMatch checks the whole name: "eu-fra" passes,
// "eu-fra1" and "EU-FRA" do not. The static is compiled once and shared by all callers.
bool IsReservedRegion(std::string_view name) {
  static const RE2 reserved_region("^(eu|us|ap|sa|af|me)-[a-z]{3}$");
  return RE2::PartialMatch(name, reserved_region);
}

bool IsEnvCapable(std::string_view kind) {
  return kind == "browsercheck" || kind == "httpcheck" || kind == "synthetic" || kind == "smtpcheck" ||
         kind == "imapcheck" || kind == "popcheck";
}

bool IsEnabled(const Check& c) { return c.enabled.value_or(true); }

std::int64_t EffectiveTimeoutSeconds(const Check& c) {
  if (c.timeout_seconds > 0) return c.timeout_seconds;
  if (c.addon == "synthetic") return 30;
  if (c.addon == "browsercheck") return 60;
  return 10;
}

// Majority by integer division: 3 sources give 2, 4 give 3, and no sources give 1.
std::int64_t EffectiveDownFrom(const Check& c) {
  if (c.alert_if && c.alert_if->down_from > 0) return c.alert_if->down_from;
  return static_cast<std::int64_t>(c.sources.size() / 2) + 1;
}

namespace {
bool isSinglePlacement(std::string_view kind) {
  const AddonSpec* spec = FindAddon(kind);
  return spec != nullptr && spec->placement == PlacementSingle;
}
}  // namespace

std::int64_t VantagePoints(const Check& c) {
  if (isSinglePlacement(c.addon)) return 1;
  return static_cast<std::int64_t>(c.sources.size());
}

// With two or more sources the default threshold is already at least 2, so the warning appears
// only when down_from is explicitly 1. For 5 sources it recommends 3 of 5.
std::string SingleVantageWarning(const Check& c) {
  const std::size_t n = c.sources.size();
  if (!c.alert_if || n <= 1 || EffectiveDownFrom(c) != 1) return {};
  return fmt::format(
      "This check alerts when any 1 of its {} locations reports it down, including a location whose own network "
      "failed. Requiring {} of {} is recommended.",
      n, n / 2 + 1, n);
}

std::string AlertRuleName(const Check& c) { return c.name + " is down"; }

Rule ComposeAlertRule(const Check& c, const Rule* existing) {
  Rule r = existing ? *existing : Rule{};
  r.name = AlertRuleName(c);
  // Match is replaced by a fresh Match rather than edited, so any other match condition on the
  // stored rule is dropped.
  r.match = Match{};
  r.match.min_level = kDownLevel;
  r.match.tags = {"check:" + c.name};
  r.identifier_keys = {"check"};
  // Two intervals in whole minutes, a part of a minute counting as a whole.
  // Saturating: an interval past the record's bound still composes.
  std::int64_t window = 1;
  if (c.interval_seconds > 0) {
    // Clamping to INT64_MAX - 59 keeps both the doubling and the +59 from overflowing. Interval 90
    // gives 180 seconds, and (180 + 59) / 60 = 3 minutes; interval 30 gives 60 seconds, which is 1
    // minute; an unset interval keeps 1.
    const std::int64_t twice = c.interval_seconds > (INT64_MAX - 59) / 2 ? INT64_MAX - 59 : 2 * c.interval_seconds;
    window = std::max<std::int64_t>(1, (twice + 59) / 60);
  }
  r.fire_after = FireAfter{EffectiveDownFrom(c), window, true};
  return r;
}

std::int64_t FleetSources(const Check& c) {
  return std::count_if(c.sources.begin(), c.sources.end(), [](const std::string& s) { return IsReservedRegion(s); });
}

void ApplyPlacement(Check& c) {
  if (!isSinglePlacement(c.addon)) return;
  // The interval default comes first so the timeout test sees it: an unset interval becomes 86400,
  // then the timeout becomes 30. An explicit interval of 30 or less leaves timeout 0, which falls
  // back to the kind's default.
  if (c.interval_seconds == 0) c.interval_seconds = kPlacementInterval;
  if (c.timeout_seconds == 0 && c.interval_seconds > kPlacementTimeout) c.timeout_seconds = kPlacementTimeout;
  // A single-placement check runs from one vantage point, so any stored down_from is replaced by 1
  // to match.
  if (c.alert_if) c.alert_if = AlertIf{1};
}

std::string AssignmentID(std::string_view tenant_id, std::string_view project, std::string_view source,
                         std::string_view check_name) {
  std::string framed;
  // The length prefix keeps neighbouring values apart: ("ab", "c") frames as "2:ab\n1:c\n" and
  // ("a", "bc") as "1:a\n2:bc\n".
  for (std::string_view v : {tenant_id, project, source, check_name}) {
    framed += std::to_string(v.size());
    framed += ':';
    framed.append(v);
    framed += '\n';
  }
  return "asg_" + base::Sha256Hex(framed).substr(0, 24);
}

Assignment AssignmentFor(std::string_view tenant_id, std::string_view project, std::string_view source,
                         const Check& c) {
  Assignment a;
  a.id = AssignmentID(tenant_id, project, source, c.name);
  a.addon = c.addon;
  a.with = c.with;
  const bool has_env = c.env && !c.env->empty();
  // Other kinds get their parameters unchanged even when env or a script version is set. The keys
  // added here overwrite any script_version or env already in `with`.
  if (IsEnvCapable(c.addon) && (c.run_script_version > 0 || has_env)) {
    if (c.run_script_version > 0) a.with["script_version"] = base::JsonValue::Int(c.run_script_version);
    if (has_env) {
      base::JsonValue env = base::JsonValue::Map();
      env.Reserve(c.env->size());
      for (const auto& [k, v] : *c.env) env.Add(k, base::JsonValue::String(v));
      a.with["env"] = std::move(env);
    }
  }
  // An unset interval gives "0s". The timeout always has a value because EffectiveTimeoutSeconds
  // falls back to the kind's default.
  a.interval = std::to_string(c.interval_seconds) + "s";
  a.sample_interval = a.interval;
  a.timeout = std::to_string(EffectiveTimeoutSeconds(c)) + "s";
  a.report = "on_breach";
  a.down_level = kDownLevel;
  return a;
}

std::string PlacementKey(const Check& c) {
  const AddonSpec* spec = FindAddon(c.addon);
  // A target of "Example.COM." gives "example.com", and only one trailing dot is removed. A
  // missing, empty or non-string target falls back to the check's name.
  if (spec != nullptr && !spec->target.empty()) {
    auto it = c.with.find(spec->target);
    if (it != c.with.end() && it->second.kind() == base::JsonValue::Kind::kString && !it->second.Text().empty()) {
      std::string_view v = it->second.Text();
      if (v.back() == '.') v.remove_suffix(1);
      return base::LowerCase(v);
    }
  }
  return c.name;
}

// Each member is scored on its own, so removing one changes the choice only for the keys it won.
// Because the comparison is strict, the earliest of equal scores is kept, such as with a member
// listed twice.
std::optional<std::string> PickPlacement(std::string_view key, std::span<const std::string> members) {
  std::optional<std::string> best;
  std::string best_score;
  for (const std::string& m : members) {
    std::string input = m;
    input += '\0';
    input.append(key);
    std::string score = base::Sha256(input);
    // std::string compares its bytes as unsigned values, as memcmp does.
    if (!best || score > best_score) {
      best = m;
      best_score = std::move(score);
    }
  }
  return best;
}

}  // namespace vn::config
