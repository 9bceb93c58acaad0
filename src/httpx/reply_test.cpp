/*
 * Tests the JSON reply writers by running each against a fresh Recorder through Capture and
 * comparing status, headers and the exact body bytes. Item and its field table supply a record
 * type, so record encoding, field order and omitempty can be checked alongside plain JSON values,
 * maps and vectors.
 */
#include "httpx/reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "testing/recorder.h"

namespace vn::httpx {
namespace {

using base::JsonValue;

// Each call gets its own Recorder, so no headers or body carry over between cases.
testing::Reply Capture(const std::function<void(http::ResponseWriter&)>& fn) {
  testing::Recorder w;
  fn(w);
  return w.Take();
}

struct Item {
  std::string name;
  std::optional<std::vector<std::string>> tags;
  double score = 0;
  std::string note;
  std::map<std::string, int> counts;
  std::vector<std::uint8_t> blob;
  // The encoder follows this table's order, not the struct's: name, tags and score always appear,
  // while note, counts and blob are dropped when empty ("", {} and {}).
  static const valid::Fields<Item>& Describe() {
    static const valid::Fields<Item> f{
        {&Item::name, "name"},
        {&Item::tags, "tags"},
        {&Item::score, "score"},
        {&Item::note, "note,omitempty"},
        {&Item::counts, "counts,omitempty"},
        {&Item::blob, "blob,omitempty"},
    };
    return f;
  }
};

TEST(WriteJSON, BytesHeadersAndNewline) {
  auto reply = Capture([](auto& w) {
    // This header is set on purpose: WriteJSON must replace it, leaving one Content-Type value,
    // application/json.
    w.Header().Set("Content-Type", "text/plain");
    JsonValue m = JsonValue::Map();
    // Keys go into the Map as y then b but come out as b then y (sorted), while the Object keeps
    // z, a, m in insertion order.
    m.Add("y", JsonValue());
    m.Add("b", JsonValue::Bool(true));
    WriteJSON(w, 201,
              JsonValue::Object({{"z", JsonValue::Int(1)}, {"a", JsonValue::String("<&>\u2028\xff")}, {"m", m}}));
  });
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"z":1,"a":"\u003c\u0026\u003e\u2028\ufffd","m":{"b":true,"y":null}})" "\n");
  EXPECT_EQ(reply.header.Values("Content-Type").size(), 1u);
  EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(WriteJSON, RecordsInDeclarationOrderMapsSorted) {
  // The first item's tags are nullopt and encode as null; the second's are an empty vector and
  // encode as []. 1e21 prints as 1e+21, counts are sorted (a before z), and blob is written as
  // base64.
  std::vector<Item> items = {{"b", std::nullopt, 1.5, "", {}, {}},
                             {"a", std::vector<std::string>{}, 1e21, "n", {{"z", 1}, {"a", -2}}, {'h', 'i', '!', '?'}}};
  auto reply = Capture([&](auto& w) { WriteJSON(w, 200, items); });
  EXPECT_EQ(reply.body, R"([{"name":"b","tags":null,"score":1.5},)"
                        R"({"name":"a","tags":[],"score":1e+21,"note":"n","counts":{"a":-2,"z":1},"blob":"aGkhPw=="}])"
                        "\n");
}

// NaN and, below, infinity cannot be encoded: the status and Content-Type are still written, but
// the body stays empty.
TEST(WriteJSON, UnencodableLeavesStatusOnly) {
  Item bad{"x", std::nullopt, std::numeric_limits<double>::quiet_NaN(), "", {}, {}};
  auto reply = Capture([&](auto& w) { WriteJSON(w, 200, bad); });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "");
  std::map<std::string, double> inf{{"x", std::numeric_limits<double>::infinity()}};
  auto reply2 = Capture([&](auto& w) { WriteJSON(w, 500, inf); });
  EXPECT_EQ(reply2.status, 500);
  EXPECT_EQ(reply2.body, "");
}

TEST(WriteError, Shapes) {
  EXPECT_EQ(Capture([](auto& w) { WriteError(w, 404, "unknown alert"); }).body, "{\"error\":\"unknown alert\"}\n");
  // WriteProblems answers 422 with a fixed error text plus the problems in order, escaped like any
  // other JSON string.
  auto p = Capture([](auto& w) { WriteProblems(w, {"rule x: unknown team", "b <c>"}); });
  EXPECT_EQ(p.status, 422);
  EXPECT_EQ(p.body,
            R"({"error":"request could not be processed","errors":["rule x: unknown team","b \u003cc\u003e"]})" "\n");
}

TEST(WriteThrottled, RetryAfterRounding) {
  using std::chrono::milliseconds;
  // Retry-After rounds up to whole seconds: 200 ms, 1 ns and 1200 ms give 1, 1 and 2. A zero or
  // negative wait sends no header, but still 429 and the same body.
  struct Case {
    base::Duration wait;
    const char* header;  // nullptr: none
  } cases[] = {
      {milliseconds(200), "1"},   {milliseconds(1200), "2"}, {std::chrono::seconds(3), "3"},
      {std::chrono::nanoseconds(1), "1"}, {base::Duration::zero(), nullptr}, {milliseconds(-5), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait.count());
    auto reply = Capture([&](auto& w) { WriteThrottled(w, c.wait); });
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.body, "{\"error\":\"rate limit exceeded\"}\n");
    auto got = reply.header.Get("Retry-After");
    // A nullptr in the table means the header must be absent, not empty.
    if (c.header == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      EXPECT_EQ(got, c.header);
    }
  }
}

}  // namespace
}  // namespace vn::httpx
