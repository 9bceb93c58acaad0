// The rendered-page cache: lifetimes, generations, and its memory bounds.
#include "server/status_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::server {
namespace {

// A fixed start time makes every lifetime boundary exact.
const base::TimePoint kT0 = base::FromUnixSeconds(1'700'000'000);

TEST(StatusCacheTest, BodiesLiveThirtySecondsAndMarksTen) {
  StatusCache c;
  c.PutAt("t1", 0, "t1|/status/a|/status/a", "body", kT0);
  c.PutNotFoundAt("t1", 0, "t1|/status/a|/status/a/incidents/x", kT0);
  struct Case {
    int after;
    bool body;
    bool mark;
  } cases[] = {{0, true, true}, {10, true, true}, {11, true, false}, {30, true, false}, {31, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.after);
    const base::TimePoint at = kT0 + std::chrono::seconds(k.after);
    EXPECT_EQ(c.Get("t1|/status/a|/status/a", at).body.has_value(), k.body);
    EXPECT_EQ(c.Get("t1|/status/a|/status/a/incidents/x", at).not_found, k.mark);
  }
}

TEST(StatusCacheTest, ARenderThatOverlappedADropIsNotStored) {
  StatusCache c;
  const std::uint64_t gen = c.Generation("t1");
  EXPECT_EQ(gen, 0u);
  c.DropTenant("t1");  // an invalidation while the render ran
  // The gen 0 read earlier no longer matches, because the drop raised the generation to 1.
  c.PutAt("t1", gen, "t1||/status/a", "stale", kT0);
  c.PutNotFoundAt("t1", gen, "t1||/status/a/x", kT0);
  EXPECT_FALSE(c.Get("t1||/status/a", kT0).body);
  EXPECT_FALSE(c.Get("t1||/status/a/x", kT0).not_found);
  // A put with the current generation is stored again.
  c.PutAt("t1", c.Generation("t1"), "t1||/status/a", "fresh", kT0);
  EXPECT_EQ(c.Get("t1||/status/a", kT0).body, "fresh");
}

TEST(StatusCacheTest, DropTenantForgetsOnlyThatTenant) {
  StatusCache c;
  c.PutAt("t1", 0, "t1||/status/a", "a", kT0);
  // "t10" begins with "t1", so this tenant checks that the "|" separator keeps it apart.
  c.PutAt("t10", 0, "t10||/status/b", "bb", kT0);
  c.PutNotFoundAt("t1", 0, "t1||/status/a/incidents/x", kT0);
  c.DropTenant("t1");
  EXPECT_FALSE(c.Get("t1||/status/a", kT0).body);
  EXPECT_FALSE(c.Get("t1||/status/a/incidents/x", kT0).not_found);
  EXPECT_EQ(c.Get("t10||/status/b", kT0).body, "bb");
  // Only t10's 2-byte body is still counted.
  EXPECT_EQ(c.Bytes(), 2u);
  EXPECT_EQ(c.Generation("t1"), 1u);
  EXPECT_EQ(c.Generation("t10"), 0u);
}

TEST(StatusCacheTest, TheLargestBodyIsStoredAndOneByteMoreIsNot) {
  StatusCache c;
  // kMaxBody is 8 MiB, 8388608 bytes; this body is exactly that and is stored.
  c.PutAt("t", 0, "t||a", std::string(StatusCache::kMaxBody, 'x'), kT0);
  c.PutAt("t", 0, "t||b", std::string(StatusCache::kMaxBody + 1, 'x'), kT0);
  EXPECT_TRUE(c.Get("t||a", kT0).body);
  EXPECT_FALSE(c.Get("t||b", kT0).body);
}

TEST(StatusCacheTest, TheWholeMapGoesAtTheEntryAndByteLimits) {
  StatusCache c;
  for (std::size_t i = 0; i < StatusCache::kMaxEntries; ++i) c.PutAt("t", 0, "t||" + std::to_string(i), "x", kT0);
  EXPECT_EQ(c.Entries(), StatusCache::kMaxEntries);
  // Replacing an existing key at the entry limit does not clear the map.
  c.PutAt("t", 0, "t||7", "replaced", kT0);  // an existing key at the limit
  EXPECT_EQ(c.Entries(), StatusCache::kMaxEntries);
  // A new key at 2000 entries clears every body and leaves only itself.
  c.PutAt("t", 0, "t||new", "y", kT0);
  EXPECT_EQ(c.Entries(), 1u);
  EXPECT_EQ(c.Bytes(), 1u);

  StatusCache b;
  // Eight 8 MiB bodies make exactly 64 MiB, which is still within kMaxBytes.
  for (int i = 0; i < 8; ++i) b.PutAt("t", 0, "t||" + std::to_string(i), std::string(StatusCache::kMaxBody, 'x'), kT0);
  EXPECT_EQ(b.Bytes(), StatusCache::kMaxBytes);
  // One more byte would exceed the byte limit, so the map is cleared before this body is stored.
  b.PutAt("t", 0, "t||9", "z", kT0);
  EXPECT_EQ(b.Entries(), 1u);
  EXPECT_EQ(b.Bytes(), 1u);

  StatusCache m;
  // The 2001st distinct mark clears the 2000 before it and is the only one left.
  for (std::size_t i = 0; i < StatusCache::kMaxNotFound + 1; ++i) m.PutNotFoundAt("t", 0, std::to_string(i), kT0);
  EXPECT_EQ(m.NotFoundMarks(), 1u);
}

}  // namespace
}  // namespace vn::server
