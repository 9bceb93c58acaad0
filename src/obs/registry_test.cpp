/*
 * Tests the registry through its handles, each test on its own Registry so no state carries
 * between tests. It covers lookup of families by name, which keep their first settings, and the
 * series cap with its overflow series. It also covers gauge Add and Set on doubles, cumulative
 * histogram buckets with count and sum, and concurrent updates that lose no increments. The last
 * test checks that renderers are stored and called back.
 */
#include "obs/registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace vn::obs {
namespace {

TEST(Registry, FamiliesByNameInCreationOrder) {
  Registry r;
  Family& a = r.GetFamily("b_total", "B.", Kind::kCounter);
  // The second lookup passes a different help and kind, yet gets the first family back with its
  // first help text.
  Family& again = r.GetFamily("b_total", "other help", Kind::kGauge);
  EXPECT_EQ(&a, &again);
  EXPECT_EQ(again.Help(), "B.");
  r.GetFamily("a_total", "A.", Kind::kCounter);
  auto families = r.Families();
  ASSERT_EQ(families.size(), 2u);
  // Creation order, not name order: "b_total" comes first although "a_total" sorts before it.
  EXPECT_EQ(families[0]->Name(), "b_total");
  EXPECT_EQ(families[1]->Name(), "a_total");
}

TEST(Counter, LabelsAndOverflow) {
  Registry r;
  Counter c = r.NewCounter("c_total", "C.");
  c.Inc({"group", "ingest"});
  c.Add({"group", "ingest"}, 4);
  EXPECT_EQ(c.Value({"group", "ingest"}), 5u);
  EXPECT_EQ(c.Value({"group", "other"}), 0u);
  // "ingest" plus these 255 values make exactly kMaxSeries (256) series, so the family is full but
  // has no overflow series yet.
  for (int i = 1; i < 256; ++i) c.Inc({"group", std::to_string(i)});
  Family& f = r.GetFamily("c_total", "", Kind::kCounter);
  EXPECT_EQ(f.Size(), 256u);
  c.Inc({"group", "the-257th"});
  c.Inc({"group", "the-258th"});
  // Both new combinations share the one overflow series, so Size grows by one, to 257, and that
  // series holds 2.
  EXPECT_EQ(f.Size(), 257u);
  EXPECT_EQ(c.Value({"overflow", "true"}), 2u);
  EXPECT_EQ(c.Value({"group", "the-257th"}), 0u);
  c.Inc({"group", "7"});
  EXPECT_EQ(c.Value({"group", "7"}), 2u) << "existing series still count after the cap";
}

TEST(Gauge, AddAndSet) {
  Registry r;
  Gauge g = r.NewGauge("g", "G.");
  g.Add({}, 1.5);
  g.Add({}, -0.5);
  EXPECT_DOUBLE_EQ(g.Value(), 1.0);
  g.Set({}, 7.25);
  EXPECT_DOUBLE_EQ(g.Value(), 7.25);
}

TEST(Histogram, CumulativeBuckets) {
  Registry r;
  Histogram h = r.NewHistogram("h_seconds", "H.");
  h.Observe({"tick", "x"}, 0.003);
  h.Observe({"tick", "x"}, 0.2);
  h.Observe({"tick", "x"}, 100);
  auto s = h.Read({"tick", "x"});
  ASSERT_EQ(s.counts.size(), LatencyBuckets().size());
  // 0.003 is at most 0.005, so bucket 0 counts it; 0.2 first fits the 0.25 bound, so bucket 4
  // (0.1) still holds 1 and bucket 5 holds 2.
  EXPECT_EQ(s.counts[0], 1u);   // 0.005
  EXPECT_EQ(s.counts[4], 1u);   // 0.1
  EXPECT_EQ(s.counts[5], 2u);   // 0.25
  // The sum still includes the out-of-range value: 0.003 + 0.2 + 100 = 100.203.
  EXPECT_EQ(s.counts[11], 2u);  // 30: 100 is above every bound
  EXPECT_EQ(s.count, 3u);
  EXPECT_DOUBLE_EQ(s.sum, 100.203);
  h.Since(std::chrono::steady_clock::now(), {"tick", "y"});
  EXPECT_EQ(h.Read({"tick", "y"}).count, 1u);
}

TEST(Registry, ConcurrentUpdates) {
  Registry r;
  Counter c = r.NewCounter("n_total", "N.");
  Gauge g = r.NewGauge("inflight", "I.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // 300 distinct values exceed the 256-series cap, and which ones overflow depends on thread
        // timing, so the check below sums every key plus the overflow series; 8 threads times 1000
        // increments gives 8000.
        c.Inc({"k", std::to_string(i % 300)});
        // Four even threads add +1 a thousand times and four odd ones add -1, so the gauge nets to
        // 0 only if no float update is lost.
        g.Add({}, t % 2 == 0 ? 1 : -1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = c.Value({"overflow", "true"});
  for (int i = 0; i < 300; ++i) total += c.Value({"k", std::to_string(i)});
  EXPECT_EQ(total, 8000u);
  EXPECT_DOUBLE_EQ(g.Value(), 0);
}

TEST(Registry, Renderers) {
  Registry r;
  r.GaugeFunc([] { return std::string("x 1\n"); });
  ASSERT_EQ(r.Renderers().size(), 1u);
  EXPECT_EQ(r.Renderers()[0](), "x 1\n");
}

}  // namespace
}  // namespace vn::obs
