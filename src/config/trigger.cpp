/*
 * Validates and reads back the trigger part of an alert rule. Describe supplies the per-field tag
 * rules, and internal::validateTrigger checks how the fields fit with each other and with the rest
 * of the Rule. It hands a cron trigger's schedule, zone and grace checks to validateCronHorizon.
 * Each check reports to the StructLevel and carries on, so one rule can collect several errors.
 * Schedule turns a stored trigger into a parsed cron plus zone, using a more lenient zone look-up
 * than validation does.
 */
#include "config/trigger.h"

#include <string_view>
#include <unordered_set>

#include "config/rule.h"
#include "config/rule_internal.h"
#include "valid/record.h"

namespace vn::config {
namespace {

// Upper bound for both grace_minutes and silent_for_minutes: 365 × 1440 = 525600.
constexpr std::int64_t kMaxHorizonMinutes = 525600;  // a year

// The cron trigger's own checks: schedule, zone, grace, no fixed period.
void validateCronHorizon(const Trigger& t, valid::StructLevel& report) {
  try {
    // Only a CronError is caught, and its message becomes the error's detail; the parsed schedule
    // itself is discarded, since validation needs only the outcome.
    ParseCron(t.cron);
  } catch (const CronError& e) {
    report.ReportError("trigger.cron", "trigger_cron", e.Message());
  }
  if (t.timezone.empty()) {
    report.ReportError("trigger.timezone", "trigger_cron_timezone_required");
  } else if (!loadZone(t.timezone)) {
    report.ReportError("trigger.timezone", "trigger_timezone");
  }
  // A cron trigger needs a grace of at least one minute; 0 and negatives both fail the min check.
  if (t.grace_minutes <= 0) {
    report.ReportError("trigger.grace_minutes", "trigger_horizon_min");
  } else if (t.grace_minutes > kMaxHorizonMinutes) {
    report.ReportError("trigger.grace_minutes", "trigger_horizon_max");
  }
  if (t.silent_for_minutes != 0) report.ReportError("trigger.silent_for_minutes", "trigger_cron_no_period");
}

}  // namespace

const valid::Fields<Trigger>& Trigger::Describe() {
  // Built once, on first call, and returned by reference to every caller.
  static const valid::Fields<Trigger> fields{
      {&Trigger::type, "type", "required,oneof=event source_silent"},
      {&Trigger::sources, "sources,omitempty", "max=64,dive,required,max=128"},
      {&Trigger::silent_for_minutes, "silent_for_minutes,omitempty", "gte=0"},
      {&Trigger::cron, "cron,omitempty", "max=128"},
      {&Trigger::timezone, "timezone,omitempty", "max=64"},
      {&Trigger::grace_minutes, "grace_minutes,omitempty", "gte=0"},
  };
  return fields;
}

std::optional<Trigger::CronPlan> Trigger::Schedule() const {
  if (cron.empty()) return std::nullopt;
  // resolveStoredZone also accepts legacy names and case-insensitive matches, so a stored trigger
  // under such a name still gets a schedule.
  std::optional<Zone> zone = resolveStoredZone(timezone);
  if (!zone) return std::nullopt;
  try {
    return CronPlan{ParseCron(cron), *zone};
  } catch (const CronError&) {
    // Stored triggers were checked when written; one that no longer parses
    // simply has no schedule, which is what callers test for.
    return std::nullopt;
  }
}

bool Rule::IsSourceSilent() const { return trigger && trigger->type == kTriggerSourceSilent; }

std::vector<std::string> Rule::TriggerSources() const {
  // Empty for a rule with no trigger or an event trigger, so callers can iterate without checking
  // the type.
  if (!IsSourceSilent()) return {};
  return trigger->sources;
}

namespace internal {

void validateTrigger(const Rule& rule, valid::StructLevel& report) {
  if (!rule.trigger) return;
  const Trigger& t = *rule.trigger;
  if (t.type != kTriggerSourceSilent) {
    // An event trigger (or a type the field rules refuse) carries none of
    // the silence fields.
    if (!t.sources.empty()) report.ReportError("trigger.sources", "trigger_event_no_sources");
    if (t.silent_for_minutes != 0) report.ReportError("trigger.silent_for_minutes", "trigger_event_no_horizon");
    if (!t.cron.empty()) report.ReportError("trigger.cron", "trigger_event_no_horizon");
    if (!t.timezone.empty()) report.ReportError("trigger.timezone", "trigger_event_no_horizon");
    if (t.grace_minutes != 0) report.ReportError("trigger.grace_minutes", "trigger_event_no_horizon");
    return;
  }

  if (t.sources.empty()) report.ReportError("trigger.sources", "trigger_sources_required");
  // The views point into t.sources, which outlives the set. For sources {"a","b","a"} the error
  // names trigger.sources[2], and the loop stops at that first repeat.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < t.sources.size(); ++i) {
    if (!seen.insert(t.sources[i]).second) {
      report.ReportError(fmt::format("trigger.sources[{}]", i), "trigger_sources_unique");
      break;
    }
  }
  // With cron set, silence is measured against scheduled runs and silent_for_minutes must stay 0.
  // Without cron, the fixed period is required and the zone and grace fields are refused.
  if (t.IsCron()) {
    validateCronHorizon(t, report);
  } else {
    if (t.silent_for_minutes <= 0) {
      report.ReportError("trigger.silent_for_minutes", "trigger_horizon_min");
    } else if (t.silent_for_minutes > kMaxHorizonMinutes) {
      report.ReportError("trigger.silent_for_minutes", "trigger_horizon_max");
    }
    if (!t.timezone.empty()) report.ReportError("trigger.timezone", "trigger_needs_cron");
    if (t.grace_minutes != 0) report.ReportError("trigger.grace_minutes", "trigger_needs_cron");
  }

  // What a rule watching sources cannot use.
  if (!rule.match.IsZero()) report.ReportError("match", "trigger_silent_no_match");
  if (!rule.conditions.empty()) report.ReportError("conditions", "trigger_silent_no_conditions");
  if (rule.fire_after) report.ReportError("fire_after", "trigger_silent_no_fire_after");
  if (!rule.identifier_keys.empty()) report.ReportError("identifier_keys", "trigger_silent_no_identifier_keys");
  if (rule.dedup_window_minutes != 0) report.ReportError("dedup_window_minutes", "trigger_silent_no_dedup");
  if (rule.auto_resolve_quiet_minutes != 0) {
    report.ReportError("auto_resolve_quiet_minutes", "trigger_silent_no_auto_resolve");
  }
}

}  // namespace internal
}  // namespace vn::config
