// ParkShares: each tenant's and each credential's share of the daemon's
// parked long polls. One tenant (or one leaked client loop) may otherwise
// fill every parked slot and leave the other tenants' polls answered busy;
// with a share per tenant below the daemon's ceiling, and a smaller one per
// credential, a tenant at its share still leaves room for the others.
//
//   ParkShares shares({.per_tenant = 1024, .per_credential = 256});
//   ParkShares::Ticket t = shares.Enter(tenant_id, credential_digest);
//   if (t.Refused() == ParkShares::Refusal::kTenant) return refuse();  // 429
//   ...park...;  // ~Ticket gives the share back on every way out
//
// Thread-safety: thread-safe; each Enter and each leave takes the mutex once,
// so both counts are decided together and never pass their bounds.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/thread_annotations.h"

namespace vn::server {

// The daemon's shares, and the front's ceiling on polls parked in place,
// each holding its thread (http::ServerOptions::max_parked_requests). Polls
// parked without a thread (Server::park) have the front's larger bound
// instead, derived from the connections it serves. Either ceiling stays well
// above one tenant's share, so a tenant at its share leaves room for others.
inline constexpr std::size_t kTenantParkShare = 1024;
inline constexpr std::size_t kCredentialParkShare = 256;
inline constexpr std::size_t kMaxParkedPolls = 4096;
static_assert(kCredentialParkShare < kTenantParkShare && kTenantParkShare < kMaxParkedPolls);

// How many polls one tenant, and one credential, may have parked at once.
struct ParkShareLimits {
  std::size_t per_tenant = kTenantParkShare;          // parked polls of one tenant
  std::size_t per_credential = kCredentialParkShare;  // of one API key, agent token or session
};

class ParkShares {
 public:
  using Limits = ParkShareLimits;

  // Why Enter counted nothing.
  enum class Refusal {
    kNone,        // counted: the poll may park
    kTenant,      // the tenant holds its whole share
    kCredential,  // the credential holds its whole share
  };

  // The polls counted per tenant or per credential. Only those with a
  // parked poll have an entry, so both maps are bounded by the front's
  // ceilings on parked requests.
  using Counts = std::map<std::string, std::size_t, std::less<>>;

  // One counted park; gives its counts back when destroyed. Move-only. The
  // ParkShares must outlive it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          tenant_(other.tenant_),
          credential_(other.credential_),
          refused_(other.refused_) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (owner_ != nullptr) owner_->leave(tenant_, credential_);
    }
    Refusal Refused() const { return refused_; }

   private:
    friend class ParkShares;
    Ticket(ParkShares* owner, Counts::iterator tenant, Counts::iterator credential, Refusal refused)
        : owner_(owner), tenant_(tenant), credential_(credential), refused_(refused) {}

    ParkShares* owner_ = nullptr;  // null: nothing counted
    // The entries this ticket counts in, which stay while it does (end()
    // of its map: not counted there); a parked poll holds its ticket for
    // its whole wait, and places cost less than copies of the names.
    Counts::iterator tenant_;
    Counts::iterator credential_;
    Refusal refused_ = Refusal::kNone;
  };

  explicit ParkShares(Limits limits = {}) : limits_(limits) {}
  ParkShares(const ParkShares&) = delete;
  ParkShares& operator=(const ParkShares&) = delete;

  // Replaces the limits; counts already held stay. Tests use small ones.
  void SetLimits(Limits limits);

  // Counts one more parked poll of `tenant` and of `credential` (a digest
  // naming the API key, agent token or session; empty ones are not
  // counted), both or neither: the ticket's Refused() names the share that
  // was full, the tenant's when both were.
  [[nodiscard]] Ticket Enter(const std::string& tenant, const std::string& credential);

  // The polls counted now for a tenant and for a credential.
  std::size_t TenantOpen(const std::string& tenant) const;
  std::size_t CredentialOpen(const std::string& credential) const;

 private:
  void leave(Counts::iterator tenant, Counts::iterator credential);

  mutable std::mutex mu_;
  Limits limits_ VN_GUARDED_BY(mu_);
  Counts tenants_ VN_GUARDED_BY(mu_);
  Counts credentials_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::server
