/*
 * Checks the budget's limit arithmetic, peak handling and unlimited mode, and the client key for
 * IPv4, mapped and IPv6 addresses.
 */
#include "http/read_budget_internal.h"

#include <gtest/gtest.h>

namespace vn::http::internal {
namespace {

TEST(ReadBudget, ChargesUpToItsLimitAndRemembersThePeak) {
  ReadBudget budget(100);
  EXPECT_TRUE(budget.TryCharge(60));
  EXPECT_FALSE(budget.TryCharge(41)) << "past the limit nothing is added";
  EXPECT_EQ(budget.Used(), 60u);
  EXPECT_TRUE(budget.TryCharge(40));
  EXPECT_FALSE(budget.TryCharge(1));
  // Use was 100 after charging 60 and 40, so releasing 70 leaves 30.
  budget.Release(70);
  EXPECT_EQ(budget.Used(), 30u);
  // LowWater is limit / 4, and 100 / 4 = 25.
  EXPECT_EQ(budget.LowWater(), 25u);
  EXPECT_EQ(budget.TakePeak(), 100u);
  EXPECT_EQ(budget.Peak(), 30u) << "a new peak starts at the current use";

  ReadBudget unlimited(0);
  // A limit of 0 skips the check, so even 1 TiB fits.
  EXPECT_TRUE(unlimited.TryCharge(std::size_t{1} << 40));
}

TEST(ClientKey, CountsAnIPv6ClientByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  // Addresses that share their first four groups share a key, while a different fourth group gives
  // a different key.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ClientKey(boost::asio::ip::make_address(c.address)), c.key);
  }
}

}  // namespace
}  // namespace vn::http::internal
