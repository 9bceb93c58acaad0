#include "store/ingest_writer.h"

#include <vector>

namespace vn::store::internal {

void IngestWriter::Run(IngestTicket& ticket, const WriteGroup& write) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(&ticket);
  ticket.cv_.wait(lock, [&] { return ticket.done_ || queue_.front() == &ticket; });
  if (ticket.done_) return;

  // This ticket is the oldest: it writes for everyone queued so far.
  std::vector<IngestTicket*> group;
  std::size_t items = 0;
  for (IngestTicket* t : queue_) {
    if (!group.empty() && items + t->size > kMaxGroupItems) break;
    group.push_back(t);
    items += t->size;
  }
  lock.unlock();

  std::exception_ptr failure;
  try {
    write(group);
  } catch (...) {
    failure = std::current_exception();
  }

  lock.lock();
  for (IngestTicket* t : group) {
    queue_.pop_front();
    t->group_error = failure;
    t->done_ = true;
    if (t != &ticket) t->cv_.notify_one();
  }
  // The next oldest, which queued while this group was written, writes next.
  if (!queue_.empty()) queue_.front()->cv_.notify_one();
}

}  // namespace vn::store::internal
