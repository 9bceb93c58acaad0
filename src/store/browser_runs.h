// What a tenant store keeps of browser checks beyond the check itself: the
// version history of each check's script (BrowserScriptVersion), one record
// per run an agent or a fleet runner reported (BrowserRun, with its steps,
// web vitals and the artifacts a runner box keeps for a week), and the
// month's metered browser run time. The operations are methods of Store
// (ListBrowserScriptVersions, RecordBrowserRun, ListBrowserRuns,
// BrowserRunArtifact, AddBrowserUsage ...).
//
//   BrowserRun run;  run.RunID = "r-1";  run.Source = "edge";  run.Status = "up";
//   bool inserted = store.RecordBrowserRun("web", "journey", now, run);
//   for (const BrowserRun& r : store.ListBrowserRuns("web", "journey", 20, now)) ...
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "valid/record.h"

namespace vn::store {

// How long a runner box keeps a run's artifacts, and a run row lives.
inline constexpr std::int64_t kBrowserArtifactSeconds = 7 * 86400;
inline constexpr std::int64_t kBrowserRunSeconds = 30 * 86400;
// How many script versions a check keeps (the newest).
inline constexpr std::int64_t kBrowserScriptVersionsKept = 50;

// One stored version of a browser check's script.
struct BrowserScriptVersion {
  std::int64_t Version = 0;   // 1, 2, 3 ... per check
  std::string SHA256;         // 64 lowercase hex digits of the script's bytes
  std::int64_t Bytes = 0;     // the script's length in bytes
  std::string Script;         // empty in lists, which read no scripts
  std::int64_t CreatedAt = 0; // Unix seconds of the check write that made it

  static const valid::Fields<BrowserScriptVersion>& Describe();
};

// One step of a run's journey.
struct BrowserStep {
  std::string Name;
  std::string Status;  // up, down or skipped
  std::int64_t MS = 0;
  std::string Error;   // empty: none

  static const valid::Fields<BrowserStep>& Describe();
};

// The web vitals a run measured; each absent when not reported.
struct BrowserVitals {
  std::optional<double> LCPMS;  // Largest Contentful Paint, milliseconds
  std::optional<double> CLS;    // Cumulative Layout Shift
  std::optional<double> INPMS;  // Interaction to Next Paint, milliseconds

  static const valid::Fields<BrowserVitals>& Describe();
};

// One file a runner box keeps for a run: only its size and hash live here.
struct BrowserArtifact {
  std::string Kind;  // screenshot, video or trace
  std::int64_t Bytes = 0;
  std::string SHA256;

  static const valid::Fields<BrowserArtifact>& Describe();
};

// One browser run as recorded and as answered. ServerID and SealedEnv are
// held but never answered.
struct BrowserRun {
  std::string RunID;              // ^[a-z0-9-]{1,64}$, chosen by the runner
  std::string Source;             // the source that reported it
  std::int64_t ScriptVersion = 0; // as reported
  std::string Status;             // up, degraded, down or error
  std::string Trigger = "schedule";  // "schedule", or "manual" for a run-now
  std::int64_t ReceivedAt = 0;    // Unix seconds
  std::int64_t DurationMS = 0;
  std::vector<BrowserStep> Steps;
  BrowserVitals Vitals;
  std::vector<BrowserArtifact> Artifacts;  // empty when none are listed
  std::int64_t ArtifactsExpireAt = 0;      // 0: none listed
  std::string ArtifactsStorage;            // "runner_local" whenever artifacts are listed
  std::string ServerID;                    // the fleet runner that keeps the artifacts; empty: own agents
  bool SealedEnv = false;                  // the check had sealed env values when the run was recorded

  static const valid::Fields<BrowserRun>& Describe();
};

// What BrowserRunArtifact found: the stored run (an empty RunID when there
// is none) and the asked artifact of it, when the run kept one.
struct BrowserRunArtifactFind {
  BrowserRun Run;        // RunID, ServerID and SealedEnv filled
  bool Expired = false;  // the run's artifacts are past their week (or pruned)
  std::optional<BrowserArtifact> Artifact;  // absent: expired, or no artifact of the kind
};

// The time budget of a browser check's run in seconds: its timeout, or 60
// when that is 0.
std::int64_t BrowserRunBudgetSeconds(std::int64_t timeout_seconds);

}  // namespace vn::store
