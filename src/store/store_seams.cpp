// Where the store will call into subsystems that are not part of this
// daemon yet. Each function answers what is true while its subsystem is
// absent; the change that brings the subsystem replaces the body here and
// tests it.
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

void StoreInternal::inheritRelayEndpoint(dialect::Tx&, std::string_view, std::int64_t) {
  // Relay endpoints are built by the notification subsystem; until it
  // exists a new project has no endpoint to receive.
}

void StoreInternal::queueIssuesOnOpen(std::string_view, std::int64_t) {
  // No issue tracker can be configured yet, so an opened incident owes no
  // issue job.
}

void StoreInternal::queueIssueFollowUp(std::string_view, std::string_view, std::int64_t) {
  // No issue tracker can be configured yet, so no issue follows the incident.
}

}  // namespace vn::store
