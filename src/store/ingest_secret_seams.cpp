// Where ingest meets secret blocks. Blocks come with their own routes, and
// until then no block can exist; the change that brings them replaces the
// body here. Detection and findings are in secret_findings.cpp.
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

IngestEvent StoreInternal::applySecretBlocks(const SourceIdentity&, IngestEvent event) {
  // No secret block can be created yet, so no value is blocked.
  return event;
}

}  // namespace vn::store
