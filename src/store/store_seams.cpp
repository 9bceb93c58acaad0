// Where the store will call into subsystems that are not part of this
// daemon yet. Each function answers what is true while its subsystem is
// absent; the change that brings the subsystem replaces the body here and
// tests it.
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

void StoreInternal::alertOpened(dialect::Tx& tx, const std::string& alert_id, std::int64_t now) {
  // No incident can be opened yet, so a new alert has no incident to join;
  // its "alert.opened" deliveries are still owed.
  enqueueForAlerts(tx, {alert_id}, "alert.opened", now);
}

void StoreInternal::enqueueActionsForAlerts(dialect::Tx&, std::string_view, const std::vector<std::string>&,
                                            std::string_view, const config::Rule&, std::int64_t) {
  // No runbook action can be defined yet, so a rule names none to run.
}

void StoreInternal::recordAlertCause(dialect::Tx& tx, std::string_view alert_id, const AlertCause& cause,
                                     std::int64_t) {
  // Incidents are not built yet: there is no incident to hold the cause and
  // none can be opened, so a resolution records only itself.
  if (alert_cause_for_test_) alert_cause_for_test_(tx, alert_id, cause);
}

void StoreInternal::inheritRelayEndpoint(dialect::Tx&, std::string_view, std::int64_t) {
  // Relay endpoints are built by the notification subsystem; until it
  // exists a new project has no endpoint to receive.
}

}  // namespace vn::store
