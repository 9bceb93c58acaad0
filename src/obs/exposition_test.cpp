/*
 * Checks AppendFamily's exact text output for several cases: a counter with escaped label values
 * and help text, an unlabeled gauge next to a family with no series, histogram buckets and sum,
 * and the overflow series once a family is full. It also checks FormatValue's spelling of
 * integers, fractions, infinities and NaN.
 */
#include "obs/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "obs/registry.h"

namespace vn::obs {
namespace {

TEST(AppendFamily, Counter) {
  Registry r;
  // The help text contains a line feed and a backslash, which are written as \n and \\.
  Counter c = r.NewCounter("x_total", "Things.\nCounted \\ here.");
  c.Inc({"group", "ops", "class", "2xx"});
  c.Add({"group", "a\"b\\c\nd", "class", "4xx"}, 3);
  std::string out;
  AppendFamily(out, *r.Families()[0]);
  EXPECT_EQ(out,
            "# HELP x_total Things.\\nCounted \\\\ here.\n"
            "# TYPE x_total counter\n"
            "x_total{group=\"ops\",class=\"2xx\"} 1\n"
            "x_total{group=\"a\\\"b\\\\c\\nd\",class=\"4xx\"} 3\n");
}

TEST(AppendFamily, GaugeWithoutLabelsAndEmptyFamily) {
  Registry r;
  Gauge g = r.NewGauge("g", "A gauge.");
  r.NewGauge("empty", "Nothing yet.");
  g.Add({}, 2.5);
  std::string out;
  // Families are written in the order they were registered, and the empty one gets only its two
  // comment lines.
  for (const Family* f : r.Families()) AppendFamily(out, *f);
  EXPECT_EQ(out,
            "# HELP g A gauge.\n# TYPE g gauge\ng 2.5\n"
            "# HELP empty Nothing yet.\n# TYPE empty gauge\n");
}

TEST(AppendFamily, Histogram) {
  Registry r;
  // With bounds 0.1 and 1: 0.05 falls in both buckets, 0.5 only in le="1", and 3 only in +Inf.
  // That gives 1, 2, 3, and the sum is 3.55.
  Histogram h = r.NewHistogram("d_seconds", "Latency.", {0.1, 1});
  h.Observe({"group", "ops"}, 0.05);
  h.Observe({"group", "ops"}, 0.5);
  h.Observe({"group", "ops"}, 3);
  std::string out;
  AppendFamily(out, *r.Families()[0]);
  EXPECT_EQ(out,
            "# HELP d_seconds Latency.\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{group=\"ops\",le=\"0.1\"} 1\n"
            "d_seconds_bucket{group=\"ops\",le=\"1\"} 2\n"
            "d_seconds_bucket{group=\"ops\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{group=\"ops\"} 3.55\n"
            "d_seconds_count{group=\"ops\"} 3\n");
}

// Hostile label values cannot grow the page past the family's cap.
TEST(AppendFamily, OverflowSeriesIsWrittenLast) {
  Registry r;
  Counter c = r.NewCounter("c_total", "C.");
  for (std::size_t i = 0; i < kMaxSeries + 10; ++i) c.Inc({"k", std::to_string(i)});
  std::string out;
  AppendFamily(out, *r.Families()[0]);
  std::size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  // The expected count is 2 comment lines, kMaxSeries labeled lines and one overflow line. The 10
  // extra label sets all go to the overflow series, so it shows 10.
  EXPECT_EQ(lines, 2 + kMaxSeries + 1);
  EXPECT_NE(out.find("\nc_total{overflow=\"true\"} 10\n"), std::string::npos);
}

TEST(FormatValue, Forms) {
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(42), "42");
  EXPECT_EQ(FormatValue(0.005), "0.005");
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

}  // namespace
}  // namespace vn::obs
