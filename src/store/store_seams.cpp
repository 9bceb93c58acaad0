// Where the store will call into subsystems that are not part of this
// daemon yet. Each function answers what is true while its subsystem is
// absent; the change that brings the subsystem replaces the body here and
// tests it.
#include "store/store.h"

namespace vn::store {

void Store::enqueueForAlerts(dialect::Tx&, const std::vector<std::string>&, std::string_view, std::int64_t) {
  // No notification endpoint can be created yet, so no delivery is owed.
}

std::vector<std::string> Store::checksReferencing(dialect::Tx&, std::string_view, std::string_view) {
  // No check can be defined yet, so no check names a source.
  return {};
}

void Store::inheritRelayEndpoint(dialect::Tx&, std::string_view, std::int64_t) {
  // Relay endpoints are built by the notification subsystem; until it
  // exists a new project has no endpoint to receive.
}

}  // namespace vn::store
