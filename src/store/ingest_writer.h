// IngestWriter: group commit for the writes that reach one tenant store as
// many small requests. A request queues its work and waits; the oldest
// waiting request becomes the writer, takes the work of every request
// queued behind it (up to a bound) and writes it all in one transaction with
// one durable commit. Then it hands the queue to the next oldest request,
// which writes the next group at once, and only after that tells the
// requests of its own group their results. No thread of its own: the writer
// is always one of the waiting requests.
//
//   internal::IngestWriter writer;
//   internal::IngestTicket ticket{.size = items.size(), .work = &my_work};
//   writer.Run(ticket, [&](std::span<internal::IngestTicket* const> group) {
//     // one transaction over every ticket's work; throws to fail the group
//   });
//   if (ticket.group_error) std::rethrow_exception(ticket.group_error);
//
// Waking a sleeping thread is the dearest step of a group on a virtual
// machine (tens of microseconds), so the writer wakes as few as it can
// before its successor starts (one), and a group's requests are woken as a
// tree: each woken request wakes up to two more, so the last hears its
// result after some log2(group) wake-ups rather than one per request.
//
// Thread-safety: Run may be called from any number of threads at once; the
// group function runs on one of them at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>

#include "base/thread_annotations.h"

namespace vn::store::internal {

// One request's share of a group. Lives on the requesting thread's stack
// until Run returns.
struct IngestTicket {
  // How many items the work holds: it bounds the size of a group.
  std::size_t size = 0;
  // The request's own work, for the group function; never read here.
  void* work = nullptr;
  // Set by Run when the group holding this ticket failed as a whole (its
  // transaction or commit): nothing of the work was stored.
  std::exception_ptr group_error;

 private:
  friend class IngestWriter;
  enum class Turn {
    kWait,   // queued behind a group being written
    kWrite,  // at the front of the queue: write the next group
    kDone,   // written in another request's group
  };
  // Told once, by one thread, which then wakes the ticket's thread through
  // cv_ after letting go of mu_ (so the woken thread never finds it held).
  std::mutex mu_;
  std::condition_variable cv_;
  Turn turn_ VN_GUARDED_BY(mu_) = Turn::kWait;
  // Set with turn_ and cleared by the teller once its wake-up call is over:
  // until then the ticket's thread must not return, which ends the ticket.
  std::atomic<bool> telling_{false};
  // The tickets of the same group that this one wakes once told it is done;
  // set by the group's writer before it tells anyone.
  IngestTicket* wakes_[2] = {nullptr, nullptr};
};

class IngestWriter {
 public:
  // The items one group takes at most, unless its first ticket alone holds
  // more: a group is never split inside a ticket.
  static constexpr std::size_t kMaxGroupItems = 2048;

  using WriteGroup = std::function<void(std::span<IngestTicket* const> group)>;

  IngestWriter() = default;
  IngestWriter(const IngestWriter&) = delete;
  IngestWriter& operator=(const IngestWriter&) = delete;

  // Returns once a group holding `ticket` has been written by `write`, on
  // this thread or another (every caller passes the same function). When
  // `write` throws, every ticket of its group gets the exception as its
  // group_error; nothing else escapes. The work must stay valid until Run
  // returns; the writer never waits on anything but the group function.
  void Run(IngestTicket& ticket, const WriteGroup& write);

  // Test hook: tickets queued now, the one being written included.
  std::size_t QueuedForTest() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  // Sets `ticket`'s turn and wakes its thread; from its return the ticket
  // may end.
  static void Tell(IngestTicket& ticket, IngestTicket::Turn turn);
  // Blocks until `ticket` is told its turn; answers kWrite or kDone, and
  // on kDone first wakes the tickets the ticket was given to wake.
  static IngestTicket::Turn AwaitTurn(IngestTicket& ticket);
  // Gives the tickets of a written group, its writer's first, their
  // result, and wakes all but the writer's.
  static void TellGroup(std::span<IngestTicket* const> group, const std::exception_ptr& failure);

  std::mutex mu_;
  // Oldest first. The front is the ticket writing its group or told to
  // write the next one; the rest wait. The tickets of a group stay queued
  // until it is written.
  std::deque<IngestTicket*> queue_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::store::internal
