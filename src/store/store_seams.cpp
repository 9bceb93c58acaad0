// Where the store will call into subsystems that are not part of this
// daemon yet. Each function answers what is true while its subsystem is
// absent; the change that brings the subsystem replaces the body here and
// tests it.
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

dialect::Tx StoreInternal::statusTx() {
  // No status page exists yet, so a change has no status state to keep in
  // step and its transaction is a plain one.
  return db_->Begin();
}

void StoreInternal::SyncReportPhases(std::string_view, std::string_view) {
  // No status page exists yet, so an incident has no phases to re-align.
}

}  // namespace vn::store
