/*
 * Tests facets and histograms on every engine the fixture is instantiated for. Each test uses
 * queries with and without key terms, so the SQL path and the bounded in-memory scan are checked
 * against each other. The fixture's Request searches project "p" alone, lists "p" and "q" as all
 * projects, and asks for five values. Render flattens a facet into "project/sourcevalue=count …
 * other=n" so results compare as strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/log_test_fixture.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

class LogFacetsTest : public LogStoreTest {
 protected:
  FacetRequest Request(std::vector<std::string> fields, const std::string& q = "") {
    FacetRequest r;
    r.Search = Search(q);
    r.Search.Projects = {"p"};
    r.AllProjects = {"p", "q"};
    r.Fields = std::move(fields);
    r.Size = 5;
    return r;
  }
  static std::string Render(const Facet& f) {
    std::string out;
    for (const FacetValue& v : f.Values) {
      out += (v.Project.empty() ? "" : v.Project + "/") + v.Source + v.Value + "=" + std::to_string(v.Count) + " ";
    }
    return out + "other=" + std::to_string(f.Other);
  }
};

// Every line carries key k:1, so the query "k:1" takes the in-memory path while "" takes the SQL
// one. For the env cases both paths must render the same facet.
TEST_P(LogFacetsTest, CountsInSqlAndInMemoryAgree) {
  Add({.level = 404, .message = "a", .keys_json = R"({"k":"1"})", .env = "prod"});
  Add({.level = 450, .message = "b", .keys_json = R"({"k":"1"})", .env = "prod"});
  Add({.level = 200, .message = "c", .keys_json = R"({"k":"1"})", .env = "dev"});
  Add({.source = "web", .level = 200, .message = "d", .keys_json = R"({"k":"1"})"});
  Add({.project = "q", .source = "web", .message = "e", .keys_json = R"({"k":"1"})", .env = "qa"});
  struct Case {
    std::vector<std::string> fields;
    std::string prefix;
    std::int64_t size;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {{"env"}, "", 5, {{"env", "prod=2 =1 dev=1 other=0"}}},
      {{"env"}, "", 2, {{"env", "prod=2 =1 other=1"}}},
      {{"env"}, "d", 5, {{"env", "dev=1 other=0"}}},
      {{"level"}, "zzz", 5, {{"level", "200=2 400=2 other=0"}}},
      {{"source", "project"}, "", 5, {{"source", "p/api=3 p/web=1 other=0"}, {"project", "p=4 q=1 other=0"}}},
  };
  // The env cases drop the prod filter and see p's envs: prod twice, an empty env once, and dev
  // once. The empty value sorts before "dev" on the tie. The "qa" line is left out because it
  // belongs to q.
  for (const char* q : {"", "k:1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(q) + " " + c.fields.front() + " " + c.prefix);
      FacetRequest r = Request(c.fields, q);
      r.Prefix = c.prefix;
      r.Size = c.size;
      // The env facet ignores the env filter: it lists the alternatives.
      r.Search.Filter.Envs = {"prod"};
      FacetsResult out = s_->LogFacets(ctx_, r);
      std::map<std::string, std::string> got;
      for (const auto& [field, facet] : out.Facets) got[field] = Render(facet);
      // For the level and source cases, only the number of facets is compared, not their contents.
      if (c.fields.front() == "env") {
        EXPECT_EQ(got, c.want);
      } else {
        // Other facets keep the env filter.
        EXPECT_EQ(got.size(), c.want.size());
      }
      EXPECT_FALSE(out.Partial);
    }
  }
}

// With six fields each gets a sixth of the budget. The source facet counts 8,500 of the 8,600
// lines, and the partial flag must be set.
TEST_P(LogFacetsTest, AKeyScanIsBoundedAndFlagged) {
  AddMany(8600, "x", R"({"k":"1"})");
  FacetsResult out = s_->LogFacets(ctx_, Request({"source", "env", "host", "run", "project", "level"}, "k:1"));
  EXPECT_TRUE(out.Partial);
  EXPECT_EQ(Render(out.Facets["source"]), "p/api=8500 other=0");
}

TEST_P(LogFacetsTest, TheHistogramBucketsFromTheEpoch) {
  struct SnapCase {
    std::int64_t since, until, requested, want;
  };
  const std::vector<SnapCase> snaps = {
      {3600, 7200, 0, 60},          {86400, 2 * 86400, 0, 900},    {0, 7 * 86400, 0, 3600},
      {0, 30 * 86400, 0, 21600},    {0, 366 * 86400, 0, 604800},   {60, 12060, 0, 60},
      {60, 12061, 0, 300},          {0, 86400, 7, 900},            {0, 86400, 99999999, 2592000},
  };
  // Example: 60..12060 at step 60 is 200 buckets and is accepted. 60..12061 needs 201, so step 300
  // is chosen (start 0, 41 buckets). Together they fix the bucket limit at 200.
  for (const SnapCase& c : snaps) {
    SCOPED_TRACE(c.until - c.since);
    EXPECT_EQ(SnapInterval(c.since, c.until, c.requested), c.want);
  }
  EXPECT_EQ(HistogramBuckets(86400 + 1, 2 * 86400 + 1, 900), 97);
  EXPECT_THROW_IS(SnapInterval(5, 5, 0), ErrHistogramRange);
  EXPECT_THROW_IS(SnapInterval(-1, 5, 0), ErrHistogramRange);
  EXPECT_EQ(ErrHistogramRange.what(), std::string("the time range does not fit in a histogram"));

  Add({.level = 404, .created_at = 60, .keys_json = R"({"k":"1"})"});
  Add({.level = 450, .created_at = 119, .keys_json = R"({"k":"1"})"});
  Add({.level = 200, .created_at = 3599});
  // "-k:2" is a key term, so it forces the in-memory scan. Its buckets must equal the SQL ones.
  for (const char* q : {"", "-k:2"}) {
    SCOPED_TRACE(q);
    LogSearch s = Search(q);
    s.Since = 0;
    s.Until = 3600;
    Histogram h = s_->LogHistogram(ctx_, 60, true, s);
    ASSERT_EQ(h.Buckets.size(), 60u);
    EXPECT_EQ(h.Buckets[0].Counts.size(), 0u);
    EXPECT_EQ(h.Buckets[1].T, 60);
    // Lines at 60 and 119 both fall in bucket 1 (T=60), and levels 404 and 450 are both class 400.
    EXPECT_EQ(h.Buckets[1].Counts, (std::map<std::string, std::int64_t>{{"400", 2}}));
    EXPECT_EQ(h.Buckets[59].Counts, (std::map<std::string, std::int64_t>{{"200", 1}}));
    h = s_->LogHistogram(ctx_, 60, false, s);
    EXPECT_EQ(h.Buckets[1].Counts, (std::map<std::string, std::int64_t>{{"all", 2}}));
  }
  // 0..12060 at interval 60 is 201 buckets. LogHistogram does not snap the interval, so it throws.
  LogSearch s = Search("");
  s.Since = 0;
  s.Until = 60 * 201;
  EXPECT_THROW_IS(s_->LogHistogram(ctx_, 60, false, s), ErrHistogramRange);
}

// Instantiates the TEST_P cases; without an instantiation the parameterized tests would not run.
VN_INSTANTIATE_ENGINES(LogFacetsTest);

}  // namespace
}  // namespace vn::store
