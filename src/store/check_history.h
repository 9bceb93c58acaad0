// The records of check runs as agents report them and the store folds them:
// one run (CheckRun), the sums of history buckets (CheckBucket), and the
// latest state of a check on one source (CheckSourceState). The operations
// are Store's (RecordCheckRun, IngestCheckResult, CheckBuckets,
// CheckSourceTotals, CheckStates, ResolveRecoveredCheckAlert, OpenRuleAlert,
// PruneCheckHistory).
//
//   store.RecordCheckRun({.Project = "web", .Check = "home", .Source = "db",
//                         .Status = "down", .At = now});
//   for (const CheckBucket& b : store.CheckBuckets("web", "home", {}, 300, from, to)) ...
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "store/ingest.h"

namespace vn::store {

// Bucket lengths in seconds, and how long each is kept.
inline constexpr std::int64_t kCheckGrainShort = 300;
inline constexpr std::int64_t kCheckGrainLong = 3600;
inline constexpr std::int64_t kCheckShortRetentionSeconds = 8 * 86400;
inline constexpr std::int64_t kCheckLongRetentionSeconds = 367 * 86400;

// What a synthetic check's latest run left for people to read.
struct CheckLastResult {
  std::string Detail;                       // at most 1,024 bytes; empty: none
  std::map<std::string, std::string> Keys;  // the step keys, as text
  bool operator==(const CheckLastResult&) const = default;
};

// {"detail", "keys"}: both always written.
base::JsonValue CheckLastResultJSON(const CheckLastResult& r);

// One run of a check on one source.
struct CheckRun {
  std::string Project;
  std::string Check;
  std::string Source;
  std::string Status;        // "up", "degraded", "down" or "error"
  double LatencyMS = 0;      // meaningful only with HasLatency
  bool HasLatency = false;
  std::int64_t At = 0;       // Unix seconds
  std::string Reason;        // error runs only; empty: none
  std::optional<CheckLastResult> LastResult;  // synthetic checks only
};

// What became of a check result stored with Store::IngestCheckResult.
struct CheckResultOutcome {
  IngestOutcome Event;             // the event's result, or the error that left nothing of it stored
  std::exception_ptr RunErr;       // the run was not recorded (its maintenance read or writes failed)
  std::exception_ptr RecoveryErr;  // the recovery failed and left nothing of itself
  bool Recovered = false;          // the run resolved the check's alert
};

// Sums of bucket rows (one bucket, or the totals of a source).
struct CheckBucket {
  std::int64_t Start = 0;  // Unix seconds; 0 for totals
  std::int64_t Runs = 0;
  std::int64_t Up = 0;
  std::int64_t Degraded = 0;
  std::int64_t Down = 0;
  std::int64_t Errors = 0;
  std::int64_t Maintenance = 0;
  double LatencySum = 0;
  std::int64_t LatencyCount = 0;
  double LatencyMax = 0;
  bool operator==(const CheckBucket&) const = default;
};

// Adds the counts and latency sums of `b` to `into` and keeps the larger
// latency maximum, so that buckets (or sources) fold into one; `into.Start`
// is left as it is.
void AddCheckBucket(CheckBucket& into, const CheckBucket& b);

// The latest state of a check on one source.
struct CheckSourceState {
  std::string Source;
  std::string Status;
  std::int64_t Since = 0;        // Unix seconds: the first run of the current streak
  std::int64_t LastRun = 0;      // Unix seconds
  std::int64_t Consecutive = 0;  // runs in the current streak
  std::string Reason;            // empty: none
  std::optional<CheckLastResult> LastResult;
  bool operator==(const CheckSourceState&) const = default;
};

// The keys source, status, since, last_run, consecutive, then reason (left
// out when empty) and last_result (left out when none).
base::JsonValue CheckSourceStateJSON(const CheckSourceState& s);

}  // namespace vn::store
