/*
 * Gathers the base migrations and six feature groups into one list, sorts it by version and, when
 * assertions are on, checks that the versions run from 5 to 57 with only 17 absent. Each public
 * function keeps its result in a function-local static built on first call, so the returned
 * references stay valid for the process.
 */
#include "store/tenant_migrations.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>

#include "store/tenant_migrations_internal.h"

namespace vn::store {
namespace {

// The tenant history runs from 5 to 57; version 17 was never used.
[[maybe_unused]] bool isTenantHistory(const std::vector<migrate::Migration>& sorted) {
  // Version 17 is passed over by bumping the expected number: after matching 16, want becomes 17,
  // is raised to 18, and the next record must be 18.
  std::int64_t want = 5;
  for (const migrate::Migration& m : sorted) {
    if (want == 17) ++want;
    if (m.version != want) return false;
    ++want;
  }
  // An empty or short list fails here. A duplicate or a gap already failed at the comparison
  // above.
  return want == 58;
}

std::vector<migrate::Migration> assembleStoreMigrations() {
  std::vector<migrate::Migration> all = internal::BaseMigrations();
  // The groups are appended in this fixed order, but the sort below alone decides the final
  // sequence.
  for (auto group : {internal::IngestMigrations, internal::RuleMigrations, internal::OutboundMigrations,
                     internal::IncidentMigrations, internal::StatusPageMigrations, internal::CheckMigrations}) {
    auto list = group();
    std::move(list.begin(), list.end(), std::back_inserter(all));
  }
  std::sort(all.begin(), all.end(), [](const migrate::Migration& a, const migrate::Migration& b) {
    return a.version < b.version;
  });
  // Under NDEBUG the assert disappears and isTenantHistory goes uncalled, which [[maybe_unused]]
  // allows.
  assert(isTenantHistory(all));
  return all;
}

}  // namespace

const std::vector<migrate::Migration>& storeMigrations() {
  // Holds the base list only, without any feature group.
  static const std::vector<migrate::Migration> migrations = internal::BaseMigrations();
  return migrations;
}

const std::vector<migrate::Migration>& allStoreMigrations() {
  static const std::vector<migrate::Migration> migrations = assembleStoreMigrations();
  return migrations;
}

const std::vector<std::string_view>& projectTables() {
  static const std::vector<std::string_view> tables = {
      "rules",
      "sources",
      "templates",
      "logs",
      "alerts",
      "rule_hits",
      "webhook_endpoints",
      "reports",
      "actions",
      "oncall_schedules",
      "checks",
      "source_agent_tokens",
      "source_activity",
      "source_monitors",
      "alert_origins",
      "source_monitoring_ack",
      "alert_sources",
      "secret_findings",
      "secret_blocks",
      "alert_buckets",
      "check_buckets",
      "check_state",
      "source_heartbeat_tokens",
      "rule_mutes",
      "muted_alerts",
      "status_bindings",
      "report_components",
      "maintenance_windows",
      "maintenance_scope",
      "maintenance_occurrences",
      "alert_history",
      "maintenance_components",
      "source_heartbeat_runs",
      "browser_script_versions",
      "browser_runs",
      "incident_alerts",
      "source_open_alerts",
  };
  return tables;
}

}  // namespace vn::store
