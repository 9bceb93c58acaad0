/*
 * Table tests for BearerToken, PathParam and ParseDecimal. Each table case is traced by
 * SCOPED_TRACE, so a failure names its input. PathParam is checked for its returned value and for
 * the exact 400 body it writes.
 */
#include "httpx/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "testing/recorder.h"
#include "http/request.h"

namespace vn::httpx {
namespace {

TEST(BearerToken, Cases) {
  struct Case {
    // Headers are added verbatim, so the cases show that the prefix is case-sensitive, that
    // exactly one space is consumed, and that the rest is kept with its spaces.
    const char* header;  // nullptr: none
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"Bearer abc", "abc"},
      {"Bearer  x", " x"},
      {"Bearer ", std::nullopt},
      {"Bearer", std::nullopt},
      {"bearer abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer a b ", "a b "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    http::Request r;
    if (c.header) r.MutableHeader().Add("Authorization", c.header);
    EXPECT_EQ(BearerToken(r), c.want);
  }
  http::Request two;
  two.MutableHeader().Add("Authorization", "Bearer first");
  two.MutableHeader().Add("Authorization", "Bearer second");
  // With two Authorization headers, only the first is read.
  EXPECT_EQ(BearerToken(two), "first");
}

TEST(PathParam, ChecksTheWildcard) {
  http::Request r;
  r.SetPathValue("tid", "abc123");
  testing::Recorder w;
  // This successful call writes nothing, so the Take below holds only the failure's reply.
  EXPECT_EQ(PathParam(w, r, "tid", kHexIDRule), "abc123");

  r.SetPathValue("tid", "xyz");
  EXPECT_EQ(PathParam(w, r, "tid", kHexIDRule), std::nullopt);
  auto reply = w.Take();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            R"({"error":"validation failed","fields":[{"field":"tid","rule":"hexadecimal",)"
            R"("message":"tid must be hexadecimal"}]})" "\n");

  testing::Recorder w2;
  // No "id" wildcard was set, so its value reads as empty and fails required.
  EXPECT_EQ(PathParam(w2, r, "id", kIDRule), std::nullopt);
  EXPECT_NE(w2.Take().body.find("id is required"), std::string::npos);
}

}  // namespace
}  // namespace vn::httpx

namespace vn::httpx {
namespace {

TEST(ParseDecimal, Cases) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"3", 3},
      {"+3", 3},
      {"-5", -5},
      {"007", 7},
      {"+9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++3", std::nullopt},
      {"+-3", std::nullopt},
      {"12abc", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text), c.want);
  }
}

}  // namespace
}  // namespace vn::httpx
