// inTenantShare: a tenant-plane request's entry into its tenant's share of
// the handler threads (HandlerShares). Within the share it runs at once;
// past it, it waits in the tenant's own queue as a suspended request, so
// the wait costs no thread and no other tenant's request queues behind it.
#include <chrono>
#include <memory>
#include <utility>

#include "http/request.h"
#include "http/response_writer.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"

namespace vn::server {
namespace {

// A queued request's turn. Whatever becomes of the continuation that holds
// it, even one dropped unrun, the place in the queue (or the slot already
// handed to it) is given on.
class QueuedTurn {
 public:
  QueuedTurn(HandlerShares& shares, std::shared_ptr<HandlerShares::Waiter> waiter)
      : shares_(shares), waiter_(std::move(waiter)) {}
  QueuedTurn(const QueuedTurn&) = delete;
  QueuedTurn& operator=(const QueuedTurn&) = delete;
  ~QueuedTurn() {
    if (waiter_ != nullptr) (void)shares_.Claim(*waiter_);
  }

  // The slot handed over, or an empty one (the place is given up).
  HandlerShares::Slot Take() {
    std::shared_ptr<HandlerShares::Waiter> waiter = std::move(waiter_);
    return shares_.Claim(*waiter);
  }

 private:
  HandlerShares& shares_;
  std::shared_ptr<HandlerShares::Waiter> waiter_;
};

}  // namespace

void ServerInternal::inTenantShare(http::ResponseWriter& w, http::Request& r, const std::string& tenant,
                                   InShare rest) {
  HandlerShares::Entry entry = handlerShares_.Enter(tenant);
  if (entry.slot) return rest(w, r, std::move(entry.slot));
  if (entry.waiter == nullptr) return writeBusy(w);
  auto turn = std::make_shared<QueuedTurn>(handlerShares_, entry.waiter);
  http::Request::Suspension suspension = r.Suspend();
  if (!suspension) return writeBusy(w);  // ~turn gives the place up
  const auto deadline = r.Context().Deadline().value_or(std::chrono::steady_clock::time_point::max());
  suspension.ResumeOn(w, {entry.waiter->Granted(), draining_}, deadline,
                      [turn = std::move(turn), rest = std::move(rest)](http::ResponseWriter& w, http::Request& r) {
                        HandlerShares::Slot share = turn->Take();
                        // Nothing may be written to a client that went away.
                        if (r.Context().Done()) return;
                        if (!share) return writeBusy(w);
                        // The layers that bounded the store waits have
                        // returned; the continuation bounds its own.
                        serveBoundingStoreWaits(w, r, [&](http::ResponseWriter& w2, http::Request& r2) {
                          rest(w2, r2, std::move(share));
                        });
                      });
}

}  // namespace vn::server
