// The suspension check of the tenant-plane and session wrappers.
#include "control/control.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

bool ServerInternal::accountSuspended(const std::string& account_id) {
  // On SQLite the control handle keeps the suspended set in memory and
  // updates it with every suspension and reinstatement it makes; on
  // PostgreSQL it reads the account's row on each call, so a suspension made
  // through another daemon holds here from its commit on. Either way a
  // suspended account is refused from its next request on. A failed read
  // throws (a set that cannot be loaded is loaded again by the next call):
  // the wrappers answer that as a storage failure rather than letting the
  // request through unchecked.
  return control_.AccountSuspended(account_id);
}

}  // namespace vn::server
