/*
 * Checks the sizes and the lowercase hex alphabet of random output, zero length included, and that
 * a hundred 16-byte draws are all distinct.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vn::base {
namespace {

TEST(Random, Lengths) {
  for (std::size_t n : {0u, 1u, 16u, 32u, 1000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(RandomBytes(n).size(), n);
    const std::string hex = RandomHex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

TEST(Random, Differs) {
  std::set<std::string> seen;
  // A repeat would mean two equal 128-bit draws.
  for (int i = 0; i < 100; ++i) seen.insert(RandomHex(16));
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vn::base
