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
  h.Set("A", "9");
  ASSERT_EQ(h.Size(), 2u);
  EXPECT_EQ(h.begin()->first, "A");
  EXPECT_EQ(h.begin()->second, "9");
  EXPECT_THAT(h.Values("a"), ElementsAre("9"));
  h.Set("C", "new");
  EXPECT_EQ(h.Get("c"), "new");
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
