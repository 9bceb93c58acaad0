// A project's sources as the source routes list them, shared by the
// project's own list and the team-wide one.
//
//   std::vector<SourceRow> rows = sourceRows(st, "web");
//   httpx::WriteJSON(w, 200, SourcesAnswer{std::move(rows)});
//
// Thread-safety: plain values; sourceRows reads the store it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "valid/record.h"

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server {

// A source as listed: the stored record's fields, then the counts kept by
// the log features.
struct SourceRow {
  std::string name;
  bool retain_logs = false;
  std::int64_t created_at = 0;
  bool single_placement = false;
  std::vector<std::string> addons;
  std::string agent_version;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::int64_t> monitoring_ack_at;
  std::optional<std::int64_t> heartbeat_minted_at;
  bool heartbeat_pending = false;
  std::optional<std::int64_t> heartbeat_started_at;
  std::optional<std::int64_t> heartbeat_last_duration_ms;
  std::int64_t open_secret_findings = 0;
  std::optional<std::int64_t> oldest_kept_at;  // null when no line is stored

  static const valid::Fields<SourceRow>& Describe();
};

// The project's sources in the store's order, each with its open secret
// findings and its oldest kept log line. Throws the store's read error.
std::vector<SourceRow> sourceRows(store::Store& st, const std::string& project);

}  // namespace vn::server
