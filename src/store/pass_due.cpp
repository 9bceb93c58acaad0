// When the background passes next have work in this store, worked out from
// what it holds, so that a tenant with nothing to watch is not opened again
// until something changes it. Each answer errs towards visiting: a rule that
// does not decode, or a read that fails, counts as work now.
#include <algorithm>
#include <optional>

#include "base/error.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/claims_internal.h"
#include "store/maintenance_internal.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

std::optional<std::int64_t> Store::SourceHealthDue(std::int64_t now) {
  for (const std::string& project : internals().projectNames()) {
    bool bad = false;
    const std::vector<config::Rule> rules =
        decodeProjectRules(*db_, project, [&](const std::string&, const base::Error&) { bad = true; });
    // The tick reports a rule it cannot read on every pass.
    if (bad) return now;
    if (std::any_of(rules.begin(), rules.end(), [](const config::Rule& r) { return r.IsSourceSilent(); })) return now;
  }
  return std::nullopt;
}

std::optional<std::int64_t> Store::MaintenanceDue(std::int64_t) {
  std::optional<std::int64_t> filled =
      db_->QueryRow("SELECT MIN(filled_until) FROM maintenance_windows WHERE deleted_at IS NULL").OptInt(0);
  if (!filled) return std::nullopt;
  return *filled - kRefillAheadSeconds;
}

std::optional<std::int64_t> Store::MuteReleaseDue(std::int64_t now) {
  if (db_->QueryOne("SELECT 1 FROM muted_alerts LIMIT 1")) return now;
  return std::nullopt;
}

std::optional<std::int64_t> Store::EscalationDue(std::int64_t now) {
  if (db_->QueryOne("SELECT 1 FROM alerts WHERE state IN ('firing', 'acked') LIMIT 1")) return now;
  return std::nullopt;
}

std::optional<std::int64_t> Store::DeliveriesDue() {
  // Rows another daemon holds are this daemon's work only if that daemon
  // dies: it comes back for them when their lease ends.
  return db_
      ->QueryRow("SELECT MIN(" + std::string(internal::kDueOrLeaseEnd) +
                 ") FROM deliveries q JOIN webhook_endpoints e ON e.id = q.endpoint_id "
                 "WHERE q.status = 'pending' AND e.enabled = 1")
      .OptInt(0);
}

}  // namespace vn::store
