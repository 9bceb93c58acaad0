// Where ingest meets secret handling. Detection and findings come with the
// secret detector; blocks come with their own routes, and until then no
// block can exist. Each function answers what is true while its part is
// absent; the change that brings the part replaces the body here.
#include "store/store.h"

namespace vn::store {

IngestEvent Store::applySecretBlocks(const SourceIdentity&, IngestEvent event) {
  // No secret block can be created yet, so no value is blocked.
  return event;
}

std::vector<std::string> Store::detectSecrets(std::string_view, const std::map<std::string, std::string>&) const {
  // The detector is not part of this daemon yet: nothing is found.
  return {};
}

bool Store::recordSecretFindings(dialect::Tx&, std::string_view, std::string_view, const std::vector<std::string>&,
                                 std::int64_t) {
  // Nothing is detected, so there is nothing to record.
  return false;
}

}  // namespace vn::store
