// ScopeLease: the lease on a tenant's store that a tenant-plane request
// holds from authentication until its handler returns. The wrapper that
// entered the tenant records it on the request; a long poll gives it back
// while it waits and takes a fresh one when it wakes (Server::parkReleased),
// so the wrapper's closing end always releases whatever lease is held then.
//
//   ScopeLease& lease = withScopeLease(r, manager, tenant_id, manager.Acquire(tenant_id));
//   EndLease ending(lease);       // ends it on every way out, exceptions included
//   next(w, r);
//
// Thread-safety: one thread at a time, the request's. The manager must
// outlive the lease.
#pragma once

#include <string>
#include <utility>

#include "control/manager.h"
#include "server/handler_shares.h"

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server {

class ScopeLease {
 public:
  ScopeLease(control::Manager& manager, std::string tenant_id, control::Lease lease)
      : manager_(&manager), tenant_id_(std::move(tenant_id)), lease_(std::move(lease)) {}
  // Movable only to be placed on the request; once there it stays put.
  ScopeLease(ScopeLease&&) noexcept = default;
  ScopeLease& operator=(ScopeLease&&) noexcept = default;
  ScopeLease(const ScopeLease&) = delete;
  ScopeLease& operator=(const ScopeLease&) = delete;

  control::Manager& Manager() const { return *manager_; }
  const std::string& TenantID() const { return tenant_id_; }
  // The leased store; nullptr once ended (and while a long poll is parked).
  store::Store* Store() const { return lease_ ? &lease_.Store() : nullptr; }

  // Releases the lease when one is held, and gives on the request's place
  // in its tenant's share of handler threads (a long poll that parks holds
  // neither while it waits); later calls do nothing, so every lease a
  // request takes is released exactly once. Never throws.
  void end() noexcept {
    lease_.Release();
    share_.Release();
  }

  // Holds the request's place in its tenant's share until end().
  void HoldShare(HandlerShares::Slot share) noexcept { share_ = std::move(share); }

  // Holds `fresh` from now on (a long poll's lease after its wait); a lease
  // still held is released first.
  void Replace(control::Lease fresh) noexcept { lease_ = std::move(fresh); }

 private:
  control::Manager* manager_;
  std::string tenant_id_;
  control::Lease lease_;
  HandlerShares::Slot share_;
};

// Records `lease` on the request as its scope lease (replacing any earlier
// one, which is released) and returns it; it lives as long as the request.
ScopeLease& withScopeLease(http::Request& r, control::Manager& manager, std::string tenant_id, control::Lease lease);

// The request's scope lease, or nullptr when it entered no tenant that way
// (ingest, session and operator requests, and requests built by tests).
ScopeLease* scopeLeaseFromContext(http::Request& r);

// Ends a scope lease when it goes out of scope: the wrappers' "on every way
// out", a handler's exception included.
class EndLease {
 public:
  explicit EndLease(ScopeLease& lease) : lease_(lease) {}
  EndLease(const EndLease&) = delete;
  EndLease& operator=(const EndLease&) = delete;
  ~EndLease() { lease_.end(); }

 private:
  ScopeLease& lease_;
};

}  // namespace vn::server
