// IngestWriter: group commit for the writes that reach one tenant store as
// many small requests. A request queues its work and waits; the oldest
// waiting request becomes the writer, takes the work of every request
// queued behind it (up to a bound) and writes it all in one transaction with
// one durable commit; then each request hears its own result and the next
// oldest request, if any, writes the next group. No thread of its own: the
// writer is always one of the waiting requests.
//
//   internal::IngestWriter writer;
//   internal::IngestTicket ticket{.size = items.size(), .work = &my_work};
//   writer.Run(ticket, [&](std::span<internal::IngestTicket* const> group) {
//     // one transaction over every ticket's work; throws to fail the group
//   });
//   if (ticket.group_error) std::rethrow_exception(ticket.group_error);
//
// Thread-safety: Run may be called from any number of threads at once; the
// group function runs on one of them at a time.
#pragma once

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
  bool done_ = false;  // guarded by the writer's mutex
  std::condition_variable cv_;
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
  std::mutex mu_;
  // Oldest first; the front is the writing or next writing ticket.
  std::deque<IngestTicket*> queue_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::store::internal
