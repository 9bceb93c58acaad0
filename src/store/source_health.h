// The verdict on one source watched by a cron silence rule: is a scheduled
// run overdue, or has a started run overrun its grace? The store's health
// tick (Store::SourceHealthTick) asks this for every cron monitor and opens
// a source-health alert with the message it answers.
//
//   std::optional<std::string> missed =
//       cronRunMissed("backup", activated_at, last_report, run_started_ms, rule.trigger.value(), now);
//   if (missed) { ... open an alert whose message is *missed ... }
//
// Thread-safety: a pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::config {
struct Trigger;
}  // namespace vn::config

namespace vn::store {

// Whether the source's run is missed at `now`, and why; nullopt when it is
// not (also when the trigger's schedule or zone cannot be built, or the
// schedule has no run within its search range). Times are Unix seconds
// except `run_started_ms`, the start of the run in progress in Unix
// milliseconds (nullopt: none). `activated_at` is when the rule began
// watching the source; `last_report` its latest report (nullopt: none).
//
// A run in progress that is still unfinished `grace_minutes` after its start
// is missed ("heartbeat <source> started at <start> and did not finish within
// <grace> minutes"), even while pings arrive. Otherwise a report at or after
// the activation counts for the scheduled run it is near: the previous run
// when it came at most the grace after it, the next run when it came at most
// the grace before it, the nearer of the two when both hold (the previous
// one on a tie). The run expected next is the one after the run the report
// counted for (the first run after the report when it counted for none);
// without such a report, the first run after the activation. That run is
// missed from its time plus the grace on ("heartbeat <source> missed its run
// expected at <time> (<timezone as written>)"). Times in messages are RFC
// 3339 to the second in the schedule's zone ("Z" at offset zero).
std::optional<std::string> cronRunMissed(std::string_view source, std::int64_t activated_at,
                                         std::optional<std::int64_t> last_report,
                                         std::optional<std::int64_t> run_started_ms, const config::Trigger& trigger,
                                         std::int64_t now);

}  // namespace vn::store
