/*
 * Tests HeaderMap: lookups that ignore case across repeated names, Set collapsing duplicates at
 * the first position, and values that survive in-place rewrites and text growth. Arguments that
 * are views into the map itself are exercised too. Del removing every value and HasToken's list
 * matching are also covered.
 */
#include "http/header_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vn::http {
namespace {

using ::testing::ElementsAre;

TEST(HeaderMapTest, LooksUpWithoutRegardToCase) {
  HeaderMap h;
  h.Add("Content-Type", "application/json");
  h.Add("X-Multi", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(h.Get("content-type"), "application/json");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(h.Get("X-MULTI"), "a");
  EXPECT_THAT(h.Values("X-Multi"), ElementsAre("a", "b"));
  EXPECT_FALSE(h.Get("Missing").has_value());
  EXPECT_TRUE(h.Values("Missing").empty());
  EXPECT_TRUE(h.Has("x-Multi"));
}

TEST(HeaderMapTest, SetReplacesEveryValueInPlace) {
  HeaderMap h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("a", "3");
  // The fields A=1, B=2, a=3 become A=9, B=2. The survivor keeps the first field's spelling "A"
  // and its position.
  h.Set("A", "9");
  ASSERT_EQ(h.Size(), 2u);
  EXPECT_EQ((*h.begin()).first, "A");
  EXPECT_EQ((*h.begin()).second, "9");
  EXPECT_THAT(h.Values("a"), ElementsAre("9"));
  h.Set("C", "new");
  EXPECT_EQ(h.Get("c"), "new");
}

TEST(HeaderMapTest, ValuesSurviveRewritesAndCopiesOfTheMapsOwnViews) {
  HeaderMap h;
  h.Add("Location", "https://example.com/a-fairly-long-path");
  h.Add("B", "2");
  h.Set("location", "/short");  // shorter: rewritten where it stood
  h.Set("B", "a value longer than the one it replaces");
  EXPECT_EQ(h.Get("Location"), "/short");
  EXPECT_EQ(h.Get("b"), "a value longer than the one it replaces");
  // A value taken from the map itself, added while the text has to grow.
  for (int i = 0; i < 64; ++i) h.Add(*h.Get("B"), *h.Get("location"));
  // Two fields from before plus 64 added. Each Add passed views of the map's own text, which had
  // to be copied before growing.
  EXPECT_EQ(h.Size(), 66u);
  EXPECT_THAT(h.Values("A VALUE LONGER THAN THE ONE IT REPLACES"), ::testing::Each("/short"));
  // The name "/short" is new, so Set appends a field and iteration ends with it.
  h.Set(*h.Get("Location"), *h.Get("B"));
  EXPECT_EQ(h.Get("/short"), "a value longer than the one it replaces");
  std::vector<std::string> names;
  for (const auto& [name, value] : h) names.emplace_back(name);
  // "Location" is still first, because each Set rewrote it where it stood instead of moving it.
  EXPECT_EQ(names.front(), "Location");
  EXPECT_EQ(names.back(), "/short");
}

TEST(HeaderMapTest, DelRemovesEveryValue) {
  HeaderMap h;
  h.Add("A", "1");
  h.Add("a", "2");
  h.Add("B", "3");
  h.Del("A");
  EXPECT_FALSE(h.Has("a"));
  EXPECT_EQ(h.Size(), 1u);
  h.Del("nothing");
  EXPECT_EQ(h.Size(), 1u);
}

TEST(HeaderMapTest, HasToken) {
  struct Case {
    const char* value;
    const char* token;
    bool want;
  };
  // "closed" checks that items match whole, not as prefixes. The empty value checks that a list
  // with no items holds no token.
  const Case cases[] = {
      {"close", "close", true},
      {"Keep-Alive, Close", "close", true},
      {"keep-alive", "close", false},
      {" upgrade ,  close ", "close", true},
      {"closed", "close", false},
      {"", "close", false},
      {"100-Continue", "100-continue", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HasToken(c.value, c.token), c.want);
  }
}

}  // namespace
}  // namespace vn::http
