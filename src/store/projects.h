// The records and errors of a tenant's projects and sources: a project as
// listed (with its counts), one page of that list, a source as listed (with
// the per-source state other features keep), and what a source update did.
// The operations are methods of Store (store.h, "Projects and sources").
//
//   store::ProjectPage page = s.ListProjects(200, "");
//   for (const store::ProjectInfo& p : page.Projects) ...
//   if (!page.Next.empty()) page = s.ListProjects(200, page.Next);
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::store {

// "store: project already exists": a create or rename onto a name in use
// (a rename to the project's own name included).
extern const base::Error ErrProjectExists;
// "store: source already exists": a source create onto a name the project
// already has.
extern const base::Error ErrSourceExists;
// "store: unknown source": SetSourceSinglePlacement on a source with no row.
extern const base::Error ErrUnknownSource;

// One project as listed.
struct ProjectInfo {
  std::string Name;
  std::int64_t Version = 0;     // configuration version: 1 at creation, +1 per committed change
  std::int64_t Sources = 0;     // sources of the project
  std::int64_t Rules = 0;       // rules of the project
  std::int64_t OpenAlerts = 0;  // alerts of the project not resolved
  std::int64_t CreatedAt = 0;   // Unix seconds
  bool operator==(const ProjectInfo&) const = default;
};

// One page of the project list, by name.
struct ProjectPage {
  std::vector<ProjectInfo> Projects;
  std::string Next;  // the `after` of the following page; empty on the last page
};

// One source as listed, with what the ingest, heartbeat and monitoring
// features keep about it.
struct SourceInfo {
  std::string Name;
  bool RetainLogs = false;             // ingest stores the source's log lines
  std::int64_t CreatedAt = 0;          // Unix seconds
  bool SinglePlacement = false;        // candidate for single-placement checks
  std::vector<std::string> Addons;     // what its agent last reported; empty when never
  std::string AgentVersion;            // empty when never reported
  std::optional<std::int64_t> LastSeenAt;        // latest event, Unix seconds; nullopt: never reported
  std::optional<std::int64_t> MonitoringAckAt;   // first acknowledgement of its monitoring
  std::optional<std::int64_t> HeartbeatMintedAt; // creation of its heartbeat token; nullopt: none
  bool HeartbeatPending = false;       // a heartbeat token exists and nothing was reported yet
  std::optional<std::int64_t> HeartbeatStartedAt;       // Unix seconds of the run in progress
  std::optional<std::int64_t> HeartbeatLastDurationMs;  // last finished run, milliseconds
  bool operator==(const SourceInfo&) const = default;
};

// What UpdateSource did.
struct SourceUpdate {
  bool Found = false;              // false: no such source, nothing changed
  bool NewlyAcknowledged = false;  // this call recorded the first acknowledgement
};

}  // namespace vn::store
