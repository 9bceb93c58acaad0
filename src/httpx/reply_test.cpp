#include "httpx/reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "testing/recorder.h"

namespace vn::httpx {
namespace {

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
  static const valid::Fields<Item>& Describe() {
    static const valid::Fields<Item> f{
        {&Item::name, "name"},
        {&Item::tags, "tags"},
        {&Item::score, "score"},
        {&Item::note, "note,omitempty"},
    };
    return f;
  }
};

TEST(WriteJSON, BytesHeadersAndNewline) {
  auto reply = Capture([](auto& w) {
    w.Header().Set("Content-Type", "text/plain");
    WriteJSON(w, 201, nlohmann::json{{"z", 1}, {"a", "<&>\u2028"}, {"m", {{"y", nullptr}, {"b", true}}}});
  });
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"a":"\u003c\u0026\u003e\u2028","m":{"b":true,"y":null},"z":1})" "\n");
  EXPECT_EQ(reply.header.Values("Content-Type").size(), 1u);
  EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(WriteJSON, Records) {
  std::vector<Item> items = {{"b", std::nullopt, 1.5, ""}, {"a", std::vector<std::string>{}, 0, "n"}};
  auto reply = Capture([&](auto& w) { WriteJSON(w, 200, items); });
  EXPECT_EQ(reply.body, R"([{"name":"b","score":1.5,"tags":null},{"name":"a","note":"n","score":0,"tags":[]}])" "\n");
}

TEST(WriteJSON, UnencodableLeavesStatusOnly) {
  Item bad{"x", std::nullopt, std::numeric_limits<double>::quiet_NaN(), ""};
  auto reply = Capture([&](auto& w) { WriteJSON(w, 200, bad); });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  auto reply2 = Capture([](auto& w) { WriteJSON(w, 500, nlohmann::json(std::numeric_limits<double>::infinity())); });
  EXPECT_EQ(reply2.status, 500);
  EXPECT_EQ(reply2.body, "");
}

TEST(WriteJSON, NlohmannForms) {
  auto reply = Capture([](auto& w) {
    WriteJSON(w, 200, nlohmann::json{{"big", 18446744073709551615ull}, {"neg", -3}, {"f", 1e21},
                                     {"bin", nlohmann::json::binary({'h', 'i', '!', '?'})}, {"bad", "\xff"}});
  });
  EXPECT_EQ(reply.body, R"({"bad":"\ufffd","big":18446744073709551615,"bin":"aGkhPw==","f":1e+21,"neg":-3})" "\n");
}

TEST(WriteError, Shapes) {
  EXPECT_EQ(Capture([](auto& w) { WriteError(w, 404, "unknown alert"); }).body, "{\"error\":\"unknown alert\"}\n");
  auto p = Capture([](auto& w) { WriteProblems(w, {"rule x: unknown team", "b <c>"}); });
  EXPECT_EQ(p.status, 422);
  EXPECT_EQ(p.body,
            R"({"error":"request could not be processed","errors":["rule x: unknown team","b \u003cc\u003e"]})" "\n");
}

TEST(WriteThrottled, RetryAfterRounding) {
  using std::chrono::milliseconds;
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
    if (c.header == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      EXPECT_EQ(got, c.header);
    }
  }
}

}  // namespace
}  // namespace vn::httpx
