#include "store/ingest_writer.h"

#include <cassert>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/spin.h"
#include "dialect/statement_context.h"

namespace vn::store::internal {

void IngestWriter::Tell(IngestTicket& ticket, IngestTicket::Turn turn) {
  {
    std::lock_guard<std::mutex> lock(ticket.mu_);
    ticket.turn_ = turn;
    ticket.telling_.store(true, std::memory_order_relaxed);
  }
  ticket.cv_.notify_one();
  // The last touch: from here the ticket's thread may return.
  ticket.telling_.store(false, std::memory_order_release);
}

IngestTicket::Turn IngestWriter::AwaitTurn(IngestTicket& ticket) {
  IngestTicket::Turn turn;
  {
    // No spinning first: a group takes milliseconds.
    std::unique_lock<std::mutex> lock(ticket.mu_);
    ticket.cv_.wait(lock, [&] { return ticket.turn_ != IngestTicket::Turn::kWait; });
    turn = ticket.turn_;
  }
  // The teller is between its wake-up call and its last store: a few
  // instructions, unless it lost its processor meanwhile.
  for (unsigned i = 1; ticket.telling_.load(std::memory_order_acquire); ++i) {
    if (i % 64 == 0) {
      std::this_thread::yield();
    } else {
      base::CpuRelax();
    }
  }
  if (turn == IngestTicket::Turn::kDone) {
    for (IngestTicket* t : ticket.wakes_) {
      if (t != nullptr) Tell(*t, IngestTicket::Turn::kDone);
    }
  }
  return turn;
}

void IngestWriter::TellGroup(std::span<IngestTicket* const> group, const std::exception_ptr& failure) {
  for (IngestTicket* t : group) t->group_error = failure;
  // The writer leads its group; the others are woken as a binary tree: the
  // writer wakes the first two, the i-th the (2i+2)-th and (2i+3)-th. Every
  // link is set before anyone is woken.
  std::span<IngestTicket* const> told = group.subspan(1);
  for (std::size_t i = 0; i < told.size(); ++i) {
    for (std::size_t k = 0; k < 2; ++k) {
      std::size_t child = 2 * i + 2 + k;
      told[i]->wakes_[k] = child < told.size() ? told[child] : nullptr;
    }
  }
  for (std::size_t i = 0; i < 2 && i < told.size(); ++i) Tell(*told[i], IngestTicket::Turn::kDone);
}

void IngestWriter::Run(IngestTicket& ticket, const WriteGroup& write) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(&ticket);
    first = queue_.size() == 1;
  }
  if (!first && AwaitTurn(ticket) == IngestTicket::Turn::kDone) return;

  // This ticket is the oldest: it writes for everyone queued so far.
  std::vector<IngestTicket*> group;
  {
    std::lock_guard<std::mutex> lock(mu_);
    assert(queue_.front() == &ticket);
    std::size_t items = 0;
    for (IngestTicket* t : queue_) {
      if (!group.empty() && items + t->size > kMaxGroupItems) break;
      group.push_back(t);
      items += t->size;
    }
  }

  std::exception_ptr failure;
  try {
    // The group is every queued request's work, not this one's: its waits
    // for the connection end with none of their clients.
    dialect::ConnectionWaitContext unbounded(base::Context::Background());
    write(group);
  } catch (...) {
    failure = std::current_exception();
  }

  IngestTicket* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < group.size(); ++i) queue_.pop_front();
    if (!queue_.empty()) next = queue_.front();
  }
  // The next group starts first, so its transaction runs while this one's
  // requests are being woken.
  if (next != nullptr) Tell(*next, IngestTicket::Turn::kWrite);
  TellGroup(group, failure);
}

}  // namespace vn::store::internal
