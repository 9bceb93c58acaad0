// The silence watch: the periodic pass that opens a source-health alert for
// every watched source that fell silent, missed a scheduled run or overran
// one, and the cron verdict behind the scheduled kind. The alerts close when
// the source reports again (ingest's resolveSourceHealthAlerts).
#include "store/source_health.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/random.h"
#include "config/rule.h"
#include "config/trigger.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "obs/registry.h"
#include "store/pass_failures.h"
#include "store/quota_error.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Every alert this pass opens is written with this value in its level column.
constexpr std::int64_t kHealthAlertLevel = 400;
// Written to alert_origins.kind, which marks the alert as opened by the silence watch.
constexpr const char* kHealthOriginKind = "source_health";

// Checks passed over by a pass of the silence watch.
const obs::Counter& healthFailures() {
  // As a function-local static, the counter is registered with the default registry once, on first
  // use.
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_source_health_failures_total",
      "Source-silence checks passed over by the health tick because their rule does not decode or the check failed.");
  return counter;
}

config::Instant toInstant(std::int64_t seconds) { return config::Instant{std::chrono::seconds{seconds}}; }

std::int64_t toSeconds(config::Instant t) {
  // Flooring maps a sub-second instant to the whole second at or before it, and this holds for
  // times before the epoch too.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// `seconds` as the wall time of `zone` in RFC 3339 with whole seconds and
// its offset ("2026-03-29T03:00:00+02:00"; "Z" at offset zero).
std::string zonedRFC3339(std::int64_t seconds, const config::Zone& zone) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds{seconds}};
  // The date and time of day are taken from the zone's wall clock, not from UTC.
  const local_seconds local = zone.ToLocal(t);
  const local_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // This is the offset in seconds east of UTC in force at that instant. For example, -18000 has a
  // magnitude of 18000, which prints as -05:00, and +3600 prints as +01:00.
  const std::int64_t offset = zone.OffsetAt(t);
  if (offset == 0) return out + "Z";
  const std::int64_t magnitude = std::abs(offset);
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

// The project's source-silence rules in name order (bytes). A rule whose
// stored definition does not decode is handed to `bad` and left out.
std::vector<config::Rule> silenceRules(dialect::Database& db, std::string_view project, const BadRuleFn& bad) {
  // Rules that fail to decode go to `bad`; of the rest, only source-silence rules are kept, so the
  // project's other rules never reach the tick.
  std::vector<config::Rule> rules = decodeProjectRules(db, project, bad);
  std::erase_if(rules, [](const config::Rule& r) { return !r.IsSourceSilent(); });
  return rules;
}

}  // namespace

std::optional<std::string> cronRunMissed(std::string_view source, std::int64_t activated_at,
                                         std::optional<std::int64_t> last_report,
                                         std::optional<std::int64_t> run_started_ms, const config::Trigger& trigger,
                                         std::int64_t now) {
  const std::optional<config::Trigger::CronPlan> plan = trigger.Schedule();
  // There is no plan when the cron expression or the zone fails to build, and then nothing is ever
  // missed.
  if (!plan) return std::nullopt;
  const std::int64_t grace = trigger.grace_minutes * 60;

  // The overrun check comes first and compares in milliseconds. With a start at 02:00:00.500 and a
  // 30-minute grace, the run overruns only from the whole second 02:30:01.
  if (run_started_ms && now * 1000 >= *run_started_ms + grace * 1000) {
    // The start is floored to whole seconds, but only for the message.
    const std::int64_t started = std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds{*run_started_ms})
                                     .count();
    return fmt::format("heartbeat {} started at {} and did not finish within {} minutes", source,
                       zonedRFC3339(started, plan->zone), trigger.grace_minutes);
  }

  std::optional<config::Instant> expected;
  // A report from before the activation is treated as if there were no report.
  if (last_report && *last_report >= activated_at) {
    const std::int64_t ping = *last_report;
    const std::optional<config::Instant> prev = plan->schedule.Prev(toInstant(ping), plan->zone);
    const std::optional<config::Instant> next = plan->schedule.Next(toInstant(ping), plan->zone);
    // With no run after the report, there is nothing that can be missed.
    if (!next) return std::nullopt;
    // With no previous run, after_prev is the maximum value, so near_prev is false.
    const std::int64_t after_prev = prev ? ping - toSeconds(*prev) : std::numeric_limits<std::int64_t>::max();
    const std::int64_t before_next = toSeconds(*next) - ping;
    const bool near_prev = prev && after_prev <= grace;
    // The previous run keeps a ping exactly between the two.
    const bool for_next = before_next <= grace && !(near_prev && after_prev <= before_next);
    expected = for_next ? plan->schedule.Next(*next, plan->zone) : next;
  } else {
    // This is the first run after the activation, so a run at the activation instant itself is not
    // expected.
    expected = plan->schedule.Next(toInstant(activated_at), plan->zone);
  }
  if (!expected) return std::nullopt;
  const std::int64_t due = toSeconds(*expected);
  // At due + grace - 1 the run is still not missed; it is missed from due + grace on.
  if (now < due + grace) return std::nullopt;
  return fmt::format("heartbeat {} missed its run expected at {} ({})", source, zonedRFC3339(due, plan->zone),
                     trigger.timezone);
}

// The pass goes over each project, its silence rules and their sources in turn. A rule that fails
// to decode, or a source whose check throws, is noted in failures while the pass carries on;
// Finish runs after the loops, so in the tests the tick throws only once every other source has
// been tried.
std::int64_t Store::SourceHealthTick(std::int64_t now) {
  std::int64_t opened = 0;
  PassFailures failures(healthFailures(), "source health", "check");
  for (const std::string& project : internals().projectNames()) {
    // Decoding failures are noted as project/rule, since no source is known at that point.
    const std::vector<config::Rule> rules = silenceRules(*db_, project, [&](const std::string& rule, const base::Error& e) {
      failures.Note(fmt::format("{}/{}", project, rule), e);
    });
    for (const config::Rule& rule : rules) {
      for (const std::string& source : rule.TriggerSources()) {
        // Each source has its own try, so a quota error on one source still lets the sources after
        // it open their alerts.
        try {
          if (internals().openSourceHealthAlert(now, StoreInternal::SourceMonitor{project, &rule, source})) ++opened;
        } catch (const base::Error& e) {
          failures.Note(fmt::format("{}/{}/{}", project, rule.name, source), e);
        }
      }
    }
  }
  // There is one wake for the whole pass, and only when at least one alert opened.
  if (opened > 0) internals().wake();
  // In the tests, a repeated failure is counted on every pass, but its log line comes again only a
  // minute later.
  failures.Finish(health_log_after_, now, tenant_id_);
  return opened;
}

bool StoreInternal::openSourceHealthAlert(std::int64_t now, const SourceMonitor& monitor) {
  const config::Rule& rule = *monitor.rule;
  const config::Trigger& trigger = *rule.trigger;
  const std::string_view project = monitor.project;
  const std::string_view source = monitor.source;

  dialect::Tx tx = db_->Begin();
  // The seq row with id 1 is locked before any read, so transactions that lock it take turns
  // through the check-then-insert below.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  const std::optional<dialect::Row> row = tx.QueryOne(
      "SELECT activated_at FROM source_monitors WHERE project = ? AND rule = ? AND source = ?",
      {project, rule.name, source});
  // A rule whose monitors were never written is not watched.
  if (!row) return false;
  const std::int64_t activated_at = row->Int(0);

  std::optional<std::int64_t> last_seen;
  if (auto r = tx.QueryOne("SELECT last_seen_at FROM source_activity WHERE project = ? AND name = ?",
                           {project, source})) {
    last_seen = r->Int(0);
  }
  // Whether the source is a heartbeat source depends only on whether a heartbeat token row exists.
  const bool heartbeat =
      tx.QueryOne("SELECT created_at FROM source_heartbeat_tokens WHERE project = ? AND name = ?", {project, source})
          .has_value();
  // A job handed a heartbeat URL is not silent before its first ping.
  if (heartbeat && !last_seen) return false;
  std::optional<std::int64_t> run_started_ms;
  if (heartbeat) {
    if (auto r = tx.QueryOne("SELECT started_at_ms FROM source_heartbeat_runs WHERE project = ? AND name = ?",
                             {project, source})) {
      // started_at_ms may be NULL, and then no run is in progress.
      run_started_ms = r->OptInt(0);
    }
  }

  std::string message;
  if (trigger.IsCron()) {
    std::optional<std::string> missed = cronRunMissed(source, activated_at, last_seen, run_started_ms, trigger, now);
    if (!missed) return false;
    message = std::move(*missed);
  } else {
    // The baseline is the later of the activation and the last report. With silent_for_minutes 10
    // and a report at T, the alert opens from T + 600.
    const std::int64_t baseline = std::max(activated_at, last_seen.value_or(activated_at));
    if (now - baseline < trigger.silent_for_minutes * 60) return false;
    message = last_seen ? fmt::format("source {} has been quiet for {} minutes; last reported {}", source,
                                      trigger.silent_for_minutes, base::RFC3339(*last_seen))
                        : fmt::format("source {} has never reported since it was created", source);
  }

  // Whether one is open: the first found answers, however many there are.
  if (tx.QueryOne("SELECT 1 FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
                  "WHERE a.project = ? AND a.rule = ? AND a.state IN ('firing', 'acked') AND o.source = ? LIMIT 1",
                  {project, rule.name, source})) {
    return false;
  }
  // The cap check runs before any insert, so a quota error leaves no alert and no origin row
  // behind.
  admitAlertCap(tx);
  const std::int64_t seq = nextSeq(tx);
  const std::string id = base::RandomHex(16);
  tx.Exec(
      "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, level, "
      "count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq) "
      "VALUES (?, ?, ?, '', '', ?, NULL, 'firing', ?, 1, 0, ?, ?, ?, ?, ?, ?)",
      {id, project, rule.name, fmt::format("source:{}", source), kHealthAlertLevel, rule.investigate, message, now,
       now, now, seq});
  tx.Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES (?, ?, ?, ?, ?)",
          {id, project, rule.name, source, kHealthOriginKind});
  // The open record and the queued actions share the transaction, so they commit together with the
  // alert or not at all.
  alertOpened(tx, id, now);
  enqueueActionsForAlerts(tx, project, {id}, "alert.opened", rule, now);
  tx.Commit();
  return true;
}

}  // namespace vn::store
