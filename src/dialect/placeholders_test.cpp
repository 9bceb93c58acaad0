#include "dialect/placeholders.h"

#include <gtest/gtest.h>

namespace vn::dialect {
namespace {

TEST(Placeholders, OneMarkPerArgument) {
  struct Case {
    std::size_t n;
    const char* want;
  };
  const Case cases[] = {{0, ""}, {1, "?"}, {2, "?, ?"}, {4, "?, ?, ?, ?"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Placeholders(c.n), c.want);
  }
  EXPECT_EQ(Placeholders(1000).size(), 1000u * 3 - 2);
}

}  // namespace
}  // namespace vn::dialect
