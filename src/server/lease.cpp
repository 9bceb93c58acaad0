#include "server/lease.h"

#include "http/request.h"
#include "http/values.h"

namespace vn::server {
namespace {

// Private to this file, so only withScopeLease can put a lease on a request.
const http::Key<std::shared_ptr<ScopeLease>> kScopeLeaseKey("server.scope_lease");

}  // namespace

std::shared_ptr<ScopeLease> withScopeLease(http::Request& r, control::Manager& manager, std::string tenant_id,
                                           control::Lease lease) {
  auto held = std::make_shared<ScopeLease>(manager, std::move(tenant_id), std::move(lease));
  r.SetValue(kScopeLeaseKey, held);
  return held;
}

ScopeLease* scopeLeaseFromContext(const http::Request& r) {
  const std::shared_ptr<ScopeLease>* held = r.Value(kScopeLeaseKey);
  return held != nullptr ? held->get() : nullptr;
}

}  // namespace vn::server
