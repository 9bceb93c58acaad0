/*
 * Builds the rows the source routes list. Each stored source record is copied into a SourceRow,
 * with the two log-derived fields left at 0 and null. The open secret finding counts then come
 * from one per-project map. The oldest kept log line is asked of the store once per source.
 * Describe maps each field to its JSON name, and omitempty drops the optional agent and heartbeat
 * fields when they are empty.
 */
#include "server/source_rows.h"

#include <map>
#include <utility>

#include "store/projects.h"
#include "store/store.h"

namespace vn::server {

const valid::Fields<SourceRow>& SourceRow::Describe() {
  static const valid::Fields<SourceRow> f{
      {&SourceRow::name, "name"},
      {&SourceRow::retain_logs, "retain_logs"},
      {&SourceRow::created_at, "created_at"},
      {&SourceRow::single_placement, "single_placement"},
      {&SourceRow::addons, "addons"},
      {&SourceRow::agent_version, "agent_version,omitempty"},
      {&SourceRow::last_seen_at, "last_seen_at,omitempty"},
      {&SourceRow::monitoring_ack_at, "monitoring_ack_at,omitempty"},
      {&SourceRow::heartbeat_minted_at, "heartbeat_minted_at,omitempty"},
      {&SourceRow::heartbeat_pending, "heartbeat_pending,omitempty"},
      {&SourceRow::heartbeat_started_at, "heartbeat_started_at,omitempty"},
      {&SourceRow::heartbeat_last_duration_ms, "heartbeat_last_duration_ms,omitempty"},
      {&SourceRow::open_secret_findings, "open_secret_findings"},
      {&SourceRow::oldest_kept_at, "oldest_kept_at"},
  };
  return f;
}

std::vector<SourceRow> sourceRows(store::Store& st, const std::string& project) {
  std::vector<SourceRow> rows;
  for (store::SourceInfo& s : st.ListSources(project)) {
    // The store's list is a temporary, so its strings and addon vector are moved into the row
    // rather than copied.
    SourceRow row{std::move(s.Name),  s.RetainLogs,     s.CreatedAt,         s.SinglePlacement,
                  std::move(s.Addons), std::move(s.AgentVersion), s.LastSeenAt, s.MonitoringAckAt,
                  s.HeartbeatMintedAt, s.HeartbeatPending, s.HeartbeatStartedAt, s.HeartbeatLastDurationMs,
                  0, std::nullopt};
    rows.push_back(std::move(row));
  }
  std::map<std::string, std::int64_t> findings = st.OpenSecretFindingsBySource(project);
  for (SourceRow& row : rows) {
    // A source absent from the findings map keeps the 0 it was built with.
    if (auto it = findings.find(row.name); it != findings.end()) row.open_secret_findings = it->second;
    // A store with no kept line for the source leaves this null.
    row.oldest_kept_at = st.OldestLogLine(project, row.name);
  }
  return rows;
}

}  // namespace vn::server
