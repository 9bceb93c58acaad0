#include "markdown/parse_arena.h"

#include <cstring>
#include <string>
#include <vector>

#include <cmark-gfm.h>
#include <gtest/gtest.h>

namespace vn::markdown::internal {
namespace {

bool allZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(ParseArenaTest, CallocGivesZerosAlsoFromReusedMemory) {
  // Sizes of every kind: size classes small and large, and large blocks.
  for (std::size_t size : {1u, 16u, 17u, 200u, 513u, 4000u, 65537u, 262144u, 262145u, 600000u}) {
    SCOPED_TRACE(size);
    // Dirty a block and a whole slab, give them back, and take them again.
    {
      ParseArena arena(kParseBudget);
      void* p = arena.Calloc(1, size);
      std::memset(p, 0xAB, size);
      arena.Free(p);
      void* q = arena.Calloc(size, 1);
      ASSERT_NE(q, nullptr);
      EXPECT_TRUE(allZero(q, size));
      std::memset(q, 0xCD, size);
    }
    ParseArena arena(kParseBudget);
    void* r = arena.Calloc(1, size);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(allZero(r, size));
  }
}

TEST(ParseArenaTest, ReallocKeepsTheBytes) {
  ParseArena arena(kParseBudget);
  std::string want;
  char* p = nullptr;
  // Grows through the size classes into a large block, as a string buffer.
  for (std::size_t size = 1; size <= 400000; size = size * 3 / 2 + 1) {
    p = static_cast<char*>(arena.Realloc(p, size));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = want.size(); i < size; ++i) {
      p[i] = static_cast<char>('a' + i % 26);
      want.push_back(p[i]);
    }
    ASSERT_EQ(std::string(p, size), want);
  }
  // Blocks freed amid large ones keep the others intact.
  void* a = arena.Calloc(1, 300000);
  void* b = arena.Calloc(1, 300000);
  arena.Free(a);
  p = static_cast<char*>(arena.Realloc(p, 700000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, want.size()), want);
  arena.Free(b);
  arena.Free(p);
  EXPECT_EQ(arena.held(), kSlabBytes);
}

TEST(ParseArenaTest, RefusesPastItsBudget) {
  ParseArena arena(3 * kSlabBytes);
  EXPECT_EQ(arena.Calloc(1, 3 * kSlabBytes + 1), nullptr);
  EXPECT_EQ(arena.Calloc(std::size_t{1} << 40, std::size_t{1} << 40), nullptr);  // n x size overflows
  void* big = arena.Calloc(1, 2 * kSlabBytes);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(arena.Calloc(1, 100), nullptr);  // takes the one slab left
  EXPECT_EQ(arena.Realloc(big, 2 * kSlabBytes + 1), nullptr);
  // Small blocks stay within the slab taken, then need a slab too many.
  std::size_t taken = 0;
  while (arena.Calloc(1, 60000) != nullptr) ++taken;
  EXPECT_GT(taken, 0u);
  // Freeing makes room again.
  arena.Free(big);
  EXPECT_NE(arena.Calloc(1, 100000), nullptr);
}

TEST(ParseArenaTest, AFailedAllocationAbandonsTheWork) {
  ParseArena arena(kSlabBytes);
  bool after = false;
  const bool done = RunInArena(arena, [&] {
    ArenaMem()->calloc(1, kSlabBytes * 2);
    after = true;
  });
  EXPECT_FALSE(done);
  EXPECT_FALSE(after);
  EXPECT_EQ(CurrentArena(), nullptr);
  EXPECT_TRUE(RunInArena(arena, [&] { ArenaMem()->free(ArenaMem()->calloc(1, 10)); }));
}

}  // namespace
}  // namespace vn::markdown::internal
