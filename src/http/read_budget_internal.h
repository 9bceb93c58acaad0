// ReadBudget: the bytes the server front holds for requests it is still
// reading (a header in progress, a body being read before its handler
// runs), counted over every connection of one Server; and ClientKey, the
// address a per-client connection limit counts under.
//
//   internal::ReadBudget budget(64 << 20);
//   if (!budget.TryCharge(grown_by)) { /* refuse: 503 */ }
//   ...
//   budget.Release(held);
//
// Such bytes are held before any credential is checked, so without a bound
// shared by every connection a crowd of slow clients can make the daemon
// hold gigabytes for nothing. Connections charge what they hold whenever
// they wait for more input, and release it when the request is handed to
// its handler, answered or closed.
//
// Thread-safety: ReadBudget is thread-safe (atomic counts); ClientKey is a
// pure function.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <string>

namespace vn::http::internal {

class ReadBudget {
 public:
  // `limit` bytes in all; 0 means no limit.
  explicit ReadBudget(std::size_t limit) : limit_(limit) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Adds `n` bytes when they fit under the limit; false (nothing added)
  // when they do not.
  [[nodiscard]] bool TryCharge(std::size_t n);
  // Gives back `n` bytes charged earlier.
  void Release(std::size_t n);

  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }
  // Once the budget is exhausted, the slowest holders are dropped until
  // the use is back to this: a budget that ran out is being flooded, and
  // dropping only a little would have every next slow request refused
  // again and shed again.
  std::size_t LowWater() const { return limit_ / 4; }
  // The highest use since the last call, which starts a new peak at the
  // current use.
  std::size_t TakePeak();
  // The highest use since the last TakePeak.
  std::size_t Peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

// The key one client's connections are counted under: an IPv4 address (an
// IPv4-mapped IPv6 one as IPv4), or the /64 prefix of an IPv6 address, since
// a single IPv6 host is routinely given a whole /64 to pick from.
std::string ClientKey(const boost::asio::ip::address& addr);

}  // namespace vn::http::internal
