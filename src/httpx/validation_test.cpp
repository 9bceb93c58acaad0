/*
 * Table tests for the query readers, using requests built by WithQuery, plus the exact bytes and
 * headers of the validation-failure reply.
 */
#include "httpx/validation.h"

#include <gtest/gtest.h>

#include "testing/recorder.h"
#include "http/request.h"

namespace vn::httpx {
namespace {

// SetTarget failing marks the test failed, but the request is returned anyway so the case can
// still run.
http::Request WithQuery(std::string_view query) {
  http::Request r;
  EXPECT_TRUE(r.SetTarget("/v1/x?" + std::string(query)));
  return r;
}

TEST(QueryInt, Cases) {
  // The cases show that a repeated parameter uses its first value (7), %2B decodes to '+' so "+3"
  // reads as 3 while "+-1" and "++1" do not, and values outside int report "numeric", not gte or
  // lte.
  struct Case {
    const char* query;
    int want;
    const char* rule;  // empty: no failure
    const char* message;
  } cases[] = {
      {"", 50, "", ""},
      {"limit=", 50, "", ""},
      {"limit=7&limit=900", 7, "", ""},
      {"limit=abc", 50, "numeric", "limit must be an integer"},
      {"limit=1.5", 50, "numeric", "limit must be an integer"},
      {"limit=99999999999", 50, "numeric", "limit must be an integer"},
      {"limit=%2B3", 3, "", ""},
      {"limit=%2B-1", 50, "numeric", "limit must be an integer"},
      {"limit=%2B%2B1", 50, "numeric", "limit must be an integer"},
      {"limit=-2147483649", 50, "numeric", "limit must be an integer"},
      {"limit=0", 0, "gte", "limit must be >= 1"},
      {"limit=501", 501, "lte", "limit must be <= 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request r = WithQuery(c.query);
    auto [n, bad] = QueryInt(r, "limit", 50, 1, 500);
    // An empty rule marks a case expected to pass.
    if (*c.rule == 0) {
      EXPECT_FALSE(bad.has_value());
      EXPECT_EQ(n, c.want);
    } else {
      // ASSERT ends the test if no error came back, so bad-> is never read from an empty optional.
      ASSERT_TRUE(bad.has_value());
      EXPECT_EQ(bad->field, "limit");
      EXPECT_EQ(bad->rule, c.rule);
      EXPECT_EQ(bad->message, c.message);
    }
  }
}

TEST(QueryInt64, LowerBoundOnly) {
  // 9000000000000 does not fit in an int but passes here, since QueryInt64 has no upper bound.
  http::Request r = WithQuery("since=9000000000000");
  auto [n, bad] = QueryInt64(r, "since", 0, 0);
  EXPECT_FALSE(bad);
  EXPECT_EQ(n, 9000000000000);
  http::Request neg = WithQuery("since=-1");
  EXPECT_EQ(QueryInt64(neg, "since", 0, 0).second->message, "since must be >= 0");
}

TEST(QueryString, MaxCharacters) {
  http::Request r = WithQuery("q=abcd");
  // "abcd" is four characters, one over a max of 3; with max 4 the value comes back unchanged.
  EXPECT_EQ(QueryString(r, "q", 3).second->message, "q must be at most 3");
  EXPECT_EQ(QueryString(r, "q", 4).first, "abcd");
  EXPECT_EQ(QueryString(r, "missing", 4).first, "");
}

TEST(WriteError, ExactReply) {
  testing::Recorder w;
  WriteInvalid(w, {{"limit", "lte", "limit must be <= 500"}});
  testing::Reply reply = w.Take();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body,
            R"({"error":"validation failed","fields":[{"field":"limit","rule":"lte",)"
            R"("message":"limit must be \u003c= 500"}]})"
            "\n");
  testing::Recorder w2;
  WriteInvalidStatus(w2, 422, {});
  reply = w2.Take();
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, "{\"error\":\"validation failed\",\"fields\":[]}\n");
}

}  // namespace
}  // namespace vn::httpx
