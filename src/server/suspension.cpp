// The suspension check of the tenant-plane and session wrappers.
#include "control/control.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

bool ServerInternal::accountSuspended(const std::string& account_id) {
  // The control handle keeps the suspended set in memory and updates it
  // with every suspension and reinstatement it makes, so a suspended account
  // is refused from its next request on. A set that cannot be loaded throws
  // (and is loaded again by the next call): the wrappers answer that as a
  // storage failure rather than letting the request through unchecked.
  return control_.AccountSuspended(account_id);
}

}  // namespace vn::server
