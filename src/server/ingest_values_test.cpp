#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "server/ingest_internal.h"
#include "valid/record.h"

namespace vn::server::internal {
namespace {

using ::testing::ElementsAre;

TEST(AttributeText, TurnsEveryJSONValueIntoText) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {"150", "150"},
      {"1500000", "1.5e+06"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"123456.5", "123456.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.50", "1.5"},
      {"-0", "-0"},
      {"-2.5", "-2.5"},
      {"1e21", "1e+21"},
      {"1e-400", "0"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"([1, "a", null, [true]])", "[1 a <nil> [true]]"},
      {"[]", "[]"},
      {R"({"b": 2, "a": "x", "c": {"d": null}})", "map[a:x b:2 c:map[d:<nil>]]"},
      {R"({"k": 1, "k": 2})", "map[k:2]"},
      {"{}", "map[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(attributeText(base::ParseJSONDocument(c.json)), c.want);
  }
}

TEST(KeysInRange, RefusesNumbersNoDoubleHolds) {
  struct Case {
    const char* body;
    bool want;
  };
  const Case cases[] = {
      {R"({"message":"m","keys":{"n":1e308}})", true},
      {R"({"message":"m","keys":{"n":1e-400}})", true},
      {R"({"message":"m","keys":{"n":1e400}})", false},
      {R"({"message":"m","keys":{"n":-1e400}})", false},
      {R"({"message":"m","keys":{"n":[1, {"deep": 1e999}]}})", false},
      {R"({"message":"m","keys":{"s":"1e400"}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    IngestRequest req;
    valid::Decode(c.body, req);
    EXPECT_EQ(keysInRange(req), c.want);
  }
}

TEST(IngestRequestRules, FailuresAreNamedByFieldAndJoined) {
  struct Case {
    std::string body;
    std::string want;  // fieldErrorsText of the failures; empty: valid
  };
  const std::string big_value(4097, 'v');
  const Case cases[] = {
      {R"({"message":"ok"})", ""},
      {R"({})", "message: message is required"},
      {R"({"level":-1})", "message: message is required; level: level must be >= 0"},
      {R"({"message":")" + std::string(65536, 'm') + R"("})", ""},
      {R"({"message":")" + std::string(65537, 'm') + R"("})", "message: message must be between 0 and 65536 bytes"},
      {R"({"message":"m","keys":{"v":")" + std::string(4096, 'v') + R"("}})", ""},
      {R"({"message":"m","keys":{"v":")" + big_value + R"("}})", "keys[v]: keys[v] must be at most 4096 bytes"},
      {R"({"message":"m","keys":{"v":""}})", ""},
      {R"({"message":"m","env":")" + std::string(129, 'e') + R"("})", "env: env must be between 0 and 128 bytes"},
      {R"({"message":"m","trace_id":")" + std::string(65, 't') + R"("})",
       "trace_id: trace_id must be between 0 and 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    IngestRequest req;
    valid::Decode(c.body, req);
    EXPECT_EQ(fieldErrorsText(valid::Struct(req)), c.want);
  }
}

TEST(IngestRequestRules, KeyCountsAndNameLengthsAreBounded) {
  auto keys = [](int n, std::size_t name_len) {
    std::string body = R"({"message":"m","keys":{)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      std::string name = std::to_string(i);
      name.resize(std::max(name_len, name.size()), 'k');
      body += "\"" + name + "\":\"v\"";
    }
    return body + "}}";
  };
  for (auto [n, len, ok] : {std::tuple{128, 4u, true}, {129, 4u, false}, {1, 128u, true}, {1, 129u, false}}) {
    SCOPED_TRACE(std::to_string(n) + " keys of " + std::to_string(len) + " bytes");
    IngestRequest req;
    valid::Decode(keys(n, len), req);
    EXPECT_EQ(valid::Struct(req).empty(), ok);
  }
}

TEST(IngestTenantID, IsTheTokenPartBeforeTheSecret) {
  EXPECT_EQ(ingestTenantID("vni_00000000000000aa_ffee"), "00000000000000aa");
  EXPECT_EQ(ingestTenantID("vni_noseparator"), "noseparator");
  EXPECT_EQ(ingestTenantID("vni__x"), "");
}

TEST(BatchKind, TellsBatchesFromOneEvent) {
  struct Case {
    const char* content_type;
    const char* body;
    BatchKind want;
  };
  const Case cases[] = {
      {"application/x-ndjson", "{}", BatchKind::kNDJSON},
      {"application/x-ndjson; charset=utf-8", "{}", BatchKind::kNDJSON},
      {"Application/X-NDJSON", "[]", BatchKind::kNDJSON},
      {"application/json", " \t\r\n[{}]", BatchKind::kArray},
      {"", "[", BatchKind::kArray},
      {"application/json", "{\"message\":\"m\"}", BatchKind::kSingle},
      {"application/json", "", BatchKind::kSingle},
      {"application/ndjson", "{}", BatchKind::kSingle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " | " + c.body);
    EXPECT_EQ(batchKind(c.content_type, c.body), c.want);
  }
}

TEST(NDJSONEvents, SkipsBlankLinesAndKeepsTheRawLine) {
  EXPECT_THAT(ndjsonEvents("{\"a\":1}\r\n\n  \t\n{\"b\":2}\n[x"),
              ElementsAre("{\"a\":1}\r", "{\"b\":2}", "[x"));
  EXPECT_TRUE(ndjsonEvents("\n\n \n").empty());
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "{}\n";
  EXPECT_EQ(ndjsonEvents(many).size(), kMaxBatchEvents + 1);
}

TEST(ArrayEvents, SplitsAnArrayAndRefusesAnythingElse) {
  std::optional<std::vector<std::string_view>> items = arrayEvents(R"( [ {"message": "a"} , "str", 3, [1,2] ] )");
  ASSERT_TRUE(items);
  EXPECT_THAT(*items, ElementsAre(R"({"message": "a"})", R"("str")", "3", "[1,2]"));
  EXPECT_THAT(arrayEvents("[]"), ::testing::Optional(::testing::IsEmpty()));
  for (const char* bad : {"[", "[1,", "[1] x", "[1,]", "{}", "[{\"a\":}]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(arrayEvents(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace vn::server::internal
