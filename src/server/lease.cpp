#include "server/lease.h"

#include "http/request.h"
#include "http/values.h"

namespace vn::server {
namespace {

// Private to this file, so only withScopeLease can put a lease on a request.
const http::Key<ScopeLease> kScopeLeaseKey("server.scope_lease");

}  // namespace

ScopeLease& withScopeLease(http::Request& r, control::Manager& manager, std::string tenant_id, control::Lease lease) {
  r.SetValue(kScopeLeaseKey, ScopeLease(manager, std::move(tenant_id), std::move(lease)));
  return *r.MutableValue(kScopeLeaseKey);
}

ScopeLease* scopeLeaseFromContext(http::Request& r) { return r.MutableValue(kScopeLeaseKey); }

}  // namespace vn::server
