/*
 * Counts bytes held across connections against a shared limit without locks, recording the highest
 * use seen, and derives the key under which a client's connections are counted.
 */
#include "http/read_budget_internal.h"

#include <boost/asio/ip/address_v6.hpp>

namespace vn::http::internal {

namespace asio = boost::asio;

bool ReadBudget::TryCharge(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Checking n > limit first lets used > limit - n stand in for used + n > limit without
    // overflow; e.g. limit 100, used 60, n 41: 60 > 59, so it refuses.
    if (limit_ != 0 && (n > limit_ || used > limit_ - n)) return false;
    // On failure compare_exchange_weak reloads `used`, so the limit check reruns against the fresh
    // count.
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) break;
  }
  std::size_t now = used + n;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  // Only ever raises the peak; if another thread stored a larger one, the loop stops.
  while (peak < now && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

void ReadBudget::Release(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

// The new window starts at the current use, not zero, because bytes still held count toward it.
std::size_t ReadBudget::TakePeak() { return peak_.exchange(Used(), std::memory_order_relaxed); }

std::string ClientKey(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_string();
  asio::ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing bytes 8 to 15 keeps the first 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace vn::http::internal
