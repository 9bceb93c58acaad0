// HandlerShares: each tenant's share of the daemon's handler threads. All
// tenants share one pool of handler threads; without a share, one tenant's
// slow requests (a search that holds its thread for seconds, sent at its
// plan's rate) take thread after thread until the pool's ceiling is reached
// and every other tenant's requests queue behind them. With a share, a
// tenant has at most `per_tenant` requests in handlers at once; its next
// ones wait in its own queue, holding no thread (the front keeps them as
// suspended requests), and are refused once that queue is full. Other
// tenants' requests never wait behind them.
//
//   HandlerShares shares({.per_tenant = 128, .queue_per_tenant = 1024});
//   HandlerShares::Entry e = shares.Enter("t1");
//   if (e.slot) { serve(); }                          // ~Slot lets the next one in
//   else if (e.waiter) { /* suspend until e.waiter->Granted() closes */ }
//   else { refuseBusy(); }                            // the tenant's queue is full
//   ...
//   HandlerShares::Slot s = shares.Claim(*e.waiter); // empty: not granted; the place is given up
//
// A slot freed while requests are queued goes straight to the oldest of
// them, so the tenant's count never drops and rises again in between, and a
// queued request is never overtaken by a later one of the same tenant.
//
// Thread-safety: thread-safe. Slots and waiters may be released and claimed
// from any thread; the HandlerShares must outlive them all.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/signal.h"
#include "base/thread_annotations.h"

namespace vn::server {

// The share of a tenant when no flag sets it: a quarter of the pool's
// ceiling, so four tenants at their share still leave nothing starved.
inline constexpr std::size_t kTenantShareDivisor = 4;
// Requests of one tenant that may wait for its share.
inline constexpr std::size_t kTenantShareQueue = 1024;

struct HandlerShareLimits {
  std::size_t per_tenant = 128;                    // requests of one tenant in handlers at once
  std::size_t queue_per_tenant = kTenantShareQueue;  // its requests waiting past that
};

class HandlerShares {
 public:
  using Limits = HandlerShareLimits;

  struct Tenant;

  // One request's place in its tenant's share; gives it on (to the oldest
  // queued request of the tenant, or back) when released or destroyed.
  // Move-only; false when empty.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), tenant_(std::move(other.tenant_)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
        tenant_ = std::move(other.tenant_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    // Gives the place on now; later calls do nothing. Never throws.
    void Release() noexcept;

   private:
    friend class HandlerShares;
    Slot(HandlerShares* owner, std::shared_ptr<Tenant> tenant) : owner_(owner), tenant_(std::move(tenant)) {}

    HandlerShares* owner_ = nullptr;
    std::shared_ptr<Tenant> tenant_;
  };

  // A queued request: Granted() closes once a slot was handed to it (or,
  // never, when it gives up first). Claim it exactly once.
  class Waiter {
   public:
    const std::shared_ptr<base::Signal>& Granted() const { return granted_; }

   private:
    friend class HandlerShares;
    std::shared_ptr<Tenant> tenant_;
    std::shared_ptr<base::Signal> granted_ = base::Signal::Make();
    bool handed_ = false;   // a slot was handed over; guarded by the owner's mu_
    bool claimed_ = false;  // Claim ran; guarded by the owner's mu_
  };

  // What Enter decided: a slot (serve now), a waiter (queued), or neither
  // (the tenant's queue is full: refuse).
  struct Entry {
    Slot slot;
    std::shared_ptr<Waiter> waiter;
  };

  explicit HandlerShares(Limits limits = {}) : limits_(limits) {}
  HandlerShares(const HandlerShares&) = delete;
  HandlerShares& operator=(const HandlerShares&) = delete;

  // Replaces the limits; places already held stay. A per_tenant of 0 is
  // taken as 1.
  void SetLimits(Limits limits);
  Limits GetLimits() const;

  // Takes a place in `tenant`'s share, or queues for one, or neither.
  [[nodiscard]] Entry Enter(const std::string& tenant);

  // Ends a queued request's wait: the slot handed to it, or an empty one
  // when none was (its place in the queue is given up then, so a slot freed
  // later goes to the next in line). Call once, after Granted() closed or
  // when the request stops waiting for another reason.
  [[nodiscard]] Slot Claim(Waiter& waiter);

  // Requests of `tenant` in handlers, and waiting, now.
  std::size_t Running(const std::string& tenant) const;
  std::size_t Queued(const std::string& tenant) const;

  struct Tenant {
    std::string id;
    std::size_t running = 0;  // slots held, handed-over ones not yet claimed included
    std::deque<std::shared_ptr<Waiter>> queue;
  };

 private:
  void Leave(const std::shared_ptr<Tenant>& tenant) noexcept;
  // Drops the tenant's entry once nothing counts in it. REQUIRES: mu_ held.
  void ForgetIfIdleLocked(const std::shared_ptr<Tenant>& tenant) VN_REQUIRES(mu_);

  mutable std::mutex mu_;
  Limits limits_ VN_GUARDED_BY(mu_);
  // Only tenants with a request in a handler or queued have an entry.
  std::map<std::string, std::shared_ptr<Tenant>, std::less<>> tenants_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::server
