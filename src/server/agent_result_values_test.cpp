/*
 * Tests the pure helpers and the memo behind the agent result route. Covered are the run status
 * from tags and level, the Go-like text of key values, the range check, numeric key parsing, the
 * synthetic run summary and the message cut. Further tests cover the scrubbed copy, memo key
 * naming and how ResultMemo answers repeats, waits for in-flight claims, expires entries and stays
 * bounded.
 */
#include "server/agent_results_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/json_reader.h"
#include "server/env_scrub.h"
#include "server/ingest_internal.h"

namespace vn::server::internal {
namespace {

using base::JsonValue;
using base::ParseJSONDocument;

// Builds a body with a fixed-form assignment ID and message "ok", so each test varies only level
// and tags and overwrites the rest as needed.
AssignmentResult Result(std::int64_t level, std::vector<std::string> tags) {
  AssignmentResult r;
  r.assignment_id = "asg_000000000000000000000000";
  r.message = "ok";
  r.level = level;
  r.tags = std::move(tags);
  return r;
}

TEST(ResultStatusTest, TagThenLevel) {
  struct Case {
    std::int64_t level;
    std::vector<std::string> tags;
    const char* want;
  };
  // The first recognised "status:" tag decides: "status:weird" is skipped, and the match is
  // case-sensitive, so "status:DOWN" falls back to level 200, which gives "up". Without a tag,
  // below 300 is up, 300 to 399 is degraded and 400 or more is down.
  const Case cases[] = {
      {0, {}, "up"},
      {299, {}, "up"},
      {300, {}, "degraded"},
      {350, {}, "degraded"},
      {400, {}, "down"},
      {100, {"status:down"}, "down"},
      {500, {"status:error"}, "error"},
      {200, {"status:weird", "status:down"}, "down"},
      {200, {"status:up", "status:down"}, "up"},
      {200, {"status:DOWN"}, "up"},
      {200, {"x", "status:degraded"}, "degraded"},
  };
  for (const Case& c : cases) {
    // Labels each case by level and last tag so a failing row can be found in the output.
    SCOPED_TRACE(std::to_string(c.level) + " " + (c.tags.empty() ? "" : c.tags.back()));
    EXPECT_EQ(resultStatus(Result(c.level, c.tags)), c.want);
  }
}

TEST(ResultKeyTextTest, GoLikeForms) {
  struct Case {
    const char* json;
    const char* want;
  };
  // An exponent appears for large and small magnitudes: 1000000 gives "1e+06" while 123456 stays
  // plain, and 0.00001 gives "1e-05" while 0.0001 stays plain. Object keys print sorted, so
  // b-then-a input gives "map[a:<nil> b:2]".
  const Case cases[] = {
      {"1000000", "1e+06"},       {"123456", "123456"},   {"0.5", "0.5"},
      {"0.00001", "1e-05"},       {"0.0001", "0.0001"},   {"1234567", "1.234567e+06"},
      {"true", "true"},           {"false", "false"},     {"null", "<nil>"},
      {"\"text\"", "text"},       {"[1,\"a\"]", "[1 a]"}, {"{\"b\":2,\"a\":null}", "map[a:<nil> b:2]"},
      {"[[1,2],{}]", "[[1 2] map[]]"}, {"-0", "-0"},     {"1e21", "1e+21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(attributeText(ParseJSONDocument(c.json)), c.want);
  }
}

TEST(ResultValuesTest, NumbersOutOfRangeRefuseTheBody) {
  AssignmentResult r = Result(0, {});
  // The out-of-range number sits inside an array and an object, showing the check reaches any
  // depth.
  r.keys["a"] = ParseJSONDocument("[1, {\"x\": 1e400}]");
  EXPECT_FALSE(resultKeysInRange(r));
  r.keys["a"] = ParseJSONDocument("[1, {\"x\": 1e300}]");
  EXPECT_TRUE(resultKeysInRange(r));
}

TEST(ResultValuesTest, NumericKey) {
  struct Case {
    const char* json;
    std::optional<double> want;
  };
  // Strings are trimmed of spaces, tabs and newlines and may carry an exponent or a leading plus.
  // Units, empty text, inf, nan, booleans, null and arrays give nullopt.
  const Case cases[] = {
      {"12.5", 12.5},       {"\" 12.5 \"", 12.5}, {"\"\\t7\\n\"", 7.0}, {"\"1e3\"", 1000.0},
      {"\"+4\"", 4.0},      {"\"fast\"", std::nullopt}, {"\"12ms\"", std::nullopt}, {"\"\"", std::nullopt},
      {"\"inf\"", std::nullopt}, {"\"nan\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(numericKey(ParseJSONDocument(c.json)), c.want);
  }
}

TEST(ResultValuesTest, SyntheticNumbersNeverTakeAnExponent) {
  std::map<std::string, JsonValue> keys;
  for (const auto& [k, v] : std::map<std::string, std::string>{
           {"steps", "3"},
           {"total_ms", "1000000"},
           {"step_1_ms", "0.00001"},
           {"step_10_status_code", "\"200\""},
           {"step_11_ms", "5"},
           {"step_0_ms", "5"},
           {"failed_step", "\"" + std::string(65, 'x') + "\""},
           {"other", "1"},
           {"detail", "\"step 2: timeout\""},
       }) {
    keys[k] = ParseJSONDocument(v);
  }
  // Only steps, total_ms, step_1_ms and step_10_status_code survive. step_0_ms, step_11_ms, the
  // 65-byte failed_step and other are left out, and the quoted "200" comes over as the bare text
  // 200.
  store::CheckLastResult got = syntheticLastResult(keys);
  EXPECT_EQ(got.Detail, "step 2: timeout");
  // Numbers come out in plain notation, so 1000000 stays "1000000" here where attributeText gives
  // "1e+06".
  EXPECT_EQ(got.Keys, (std::map<std::string, std::string>{
                          {"steps", "3"}, {"total_ms", "1000000"}, {"step_1_ms", "0.00001"}, {"step_10_status_code", "200"}}));
  // plainNumber writes 1e21 as 22 digits and 1.5e-7 as 0.00000015, with no exponent at either end.
  EXPECT_EQ(plainNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(plainNumber(1.5e-7), "0.00000015");
}

TEST(ResultValuesTest, DetailIsCutOnACharacterBoundary) {
  std::map<std::string, JsonValue> keys;
  // 1,023 ASCII bytes then a 2-byte character: the cut at 1,024 would split it.
  keys["detail"] = JsonValue::String(std::string(1023, 'a') + "\xC3\xA4" + "tail");
  // The cut backs up to before the two-byte character rather than keeping its first byte, so
  // exactly 1,023 'a' bytes remain.
  EXPECT_EQ(syntheticLastResult(keys).Detail, std::string(1023, 'a'));
}

TEST(ResultValuesTest, MessageNamesTheCheckAndIsCutBackAtMostThreeBytes) {
  struct Case {
    const char* name;
    std::string message;
    std::size_t want_size;
  };
  const std::string id = "asg_000000000000000000000000";
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const std::string four = "\xF0\x9F\x98\x80";  // 4 bytes
  // Tracing the euro case: the three bytes sit at offsets kMaxResultMessage-1 through
  // kMaxResultMessage+1. A cut at the limit lands inside the character, so the result ends before
  // it, at kMaxResultMessage-1 bytes.
  const Case cases[] = {
      {"fits", "short", 5},
      {"ascii over", std::string(kMaxResultMessage + 10, 'a'), kMaxResultMessage},
      {"splits a 3-byte char", std::string(kMaxResultMessage - 1, 'a') + euro, kMaxResultMessage - 1},
      {"splits a 4-byte char", std::string(kMaxResultMessage - 2, 'a') + four, kMaxResultMessage - 2},
      // Five continuation bytes in a row: none of the four offsets begins a
      // character, so the cut stays at the limit.
      {"broken text", std::string(kMaxResultMessage - 4, 'a') + std::string(8, '\x80'), kMaxResultMessage},
      // Three continuation bytes, then a byte that begins a character.
      {"three back", std::string(kMaxResultMessage - 2, 'a') + std::string(5, '\x80'), kMaxResultMessage - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssignmentResult r = Result(0, {});
    r.message = c.message;
    EXPECT_EQ(readableResultMessage(r, "home").size(), c.want_size);
  }
  AssignmentResult r = Result(0, {});
  const std::string long_name(40, 'n');
  // The message is built at exactly kMaxResultMessage bytes, with the 28-byte ID at offset 10 and
  // again at the end.
  r.message = std::string(kMaxResultMessage - id.size(), 'a');
  r.message.replace(10, id.size(), id);
  r.message += id;
  // Each ID becomes the 40-byte name, adding 12 bytes twice, so the text grows past the limit. The
  // checks show that replacement happens before the cut, and that no ID survives.
  std::string got = readableResultMessage(r, long_name);
  EXPECT_EQ(got.find(id), std::string::npos);
  EXPECT_EQ(got.substr(10, long_name.size()), long_name);
  EXPECT_LE(got.size(), kMaxResultMessage);
}

TEST(ResultValuesTest, ScrubbedCopyLeavesTheInputUntouched) {
  std::optional<EnvScrubber> s = EnvScrubber::Make({{"TOKEN", "s3cr3t-v"}});
  ASSERT_TRUE(s);
  AssignmentResult r = Result(250, {"got s3cr3t-v", "plain"});
  r.message = "auth s3cr3t-v failed";
  r.trigger = "rerun";
  r.manual = true;
  r.server_id = "srv-s3cr3t-v";
  r.keys["deep"] = ParseJSONDocument(R"({"s3cr3t-v":["s3cr3t-v"]})");
  r.keys["s3cr3t-v"] = JsonValue::String("s3cr3t-v");
  r.keys["[redacted]"] = JsonValue::String("kept");
  r.browser = ParseJSONDocument(R"({"run_id":"s3cr3t-v","steps":[{"name":"type s3cr3t-v","error":"s3cr3t-v","ms":3}]})");
  const AssignmentResult before = r;
  // Scrubbing reaches key names as well as values. A name that scrubs to "[redacted]" when that
  // key already exists takes the suffix "-2". The browser steps' names and errors are scrubbed
  // while run_id stays, and server_id is copied as it was.
  AssignmentResult out = scrubbedResult(r, &*s);
  EXPECT_EQ(out.message, "auth [redacted] failed");
  // What is not the agent's words comes over as it was.
  EXPECT_EQ(out.assignment_id, r.assignment_id);
  EXPECT_EQ(out.level, 250);
  EXPECT_EQ(out.trigger, "rerun");
  EXPECT_TRUE(out.manual);
  EXPECT_EQ(out.server_id, "srv-s3cr3t-v");
  EXPECT_EQ(out.tags, (std::vector<std::string>{"got [redacted]", "plain"}));
  EXPECT_EQ(base::EncodeJSON(out.keys["deep"]), R"({"[redacted]":["[redacted]"]})");
  EXPECT_EQ(out.keys.count("s3cr3t-v"), 0u);
  EXPECT_EQ(base::EncodeJSON(out.keys["[redacted]"]), R"("kept")");
  EXPECT_EQ(base::EncodeJSON(out.keys["[redacted]-2"]), R"("[redacted]")");
  // EncodeJSON writes object keys sorted, so the step's fields come out as error, ms, name.
  EXPECT_EQ(base::EncodeJSON(out.browser),
            R"({"run_id":"s3cr3t-v","steps":[{"error":"[redacted]","ms":3,"name":"type [redacted]"}]})");
  // These checks show that scrubbedResult built a new value and left the input's message, tags and
  // nested keys alone.
  EXPECT_EQ(r.message, before.message);
  EXPECT_EQ(r.tags, before.tags);
  EXPECT_EQ(r.keys["deep"], before.keys.at("deep"));
  // A null scrubber gives an unchanged copy.
  EXPECT_EQ(scrubbedResult(r, nullptr).message, r.message);
}

TEST(ResultMemoTest, KeyNamesTheRunOrTheBody) {
  AssignmentResult r = Result(0, {});
  bool named = true;
  const std::string by_body = resultMemoKey("t", "p", "s", r, "{\"a\":1}", named);
  // Without a "run" key the key is a digest, so `named` is cleared even though it started true.
  // Body text and source both change the key.
  EXPECT_FALSE(named);
  EXPECT_NE(by_body, resultMemoKey("t", "p", "s", r, "{\"a\":2}", named));
  EXPECT_NE(by_body, resultMemoKey("t", "p", "s2", r, "{\"a\":1}", named));
  r.keys["run"] = JsonValue::String("run-1");
  const std::string by_run = resultMemoKey("t", "p", "s", r, "{\"a\":1}", named);
  EXPECT_TRUE(named);
  // With a run identifier the body no longer matters, so differing bodies give the same key.
  EXPECT_EQ(by_run, resultMemoKey("t", "p", "s", r, "{\"other\":true}", named));
}

TEST(ResultMemoTest, RepeatsAnswerAsTheFirstAndRecordNothing) {
  ResultMemo memo;
  // A fixed time point keeps expiry checks independent of the real clock.
  const auto t0 = ResultMemo::Clock::time_point{} + std::chrono::hours(1);
  ResultMemo::Claim first = memo.Begin("k", std::chrono::seconds(30), t0);
  EXPECT_EQ(first.stage, ResultMemo::Stage::kNew);
  memo.Finish("k", ResultMemo::Stage::kAnswered, R"({"alerted":false})");
  ResultMemo::Claim again = memo.Begin("k", std::chrono::seconds(30), t0 + std::chrono::seconds(29));
  EXPECT_EQ(again.stage, ResultMemo::Stage::kAnswered);
  EXPECT_EQ(again.answer, R"({"alerted":false})");
  // Past its window the same key is a new result.
  EXPECT_EQ(memo.Begin("k", std::chrono::seconds(30), t0 + std::chrono::seconds(30)).stage, ResultMemo::Stage::kNew);
  // Finishing with kNew drops the entry entirely, leaving the memo empty.
  memo.Finish("k", ResultMemo::Stage::kNew, "");
  EXPECT_EQ(memo.SizeForTest(), 0u);
}

TEST(ResultMemoTest, ARetryAfterAFailedIngestOnlyIngests) {
  ResultMemo memo;
  const auto t0 = ResultMemo::Clock::time_point{} + std::chrono::hours(1);
  memo.Begin("k", std::chrono::seconds(30), t0);
  memo.Finish("k", ResultMemo::Stage::kRecorded, "");
  ResultMemo::Claim retry = memo.Begin("k", std::chrono::seconds(30), t0);
  // kRecorded is reported back so the handler skips the run and ingests the event only. Once
  // answered, the key answers from then on.
  EXPECT_EQ(retry.stage, ResultMemo::Stage::kRecorded);
  memo.Finish("k", ResultMemo::Stage::kAnswered, "{}");
  EXPECT_EQ(memo.Begin("k", std::chrono::seconds(30), t0).stage, ResultMemo::Stage::kAnswered);
}

TEST(ResultMemoTest, ARepeatInFlightWaitsForTheFirst) {
  ResultMemo memo;
  const auto t0 = ResultMemo::Clock::time_point{} + std::chrono::hours(1);
  ASSERT_EQ(memo.Begin("k", std::chrono::seconds(30), t0).stage, ResultMemo::Stage::kNew);
  ResultMemo::Claim second;
  // This Begin blocks until Finish on the same key. Whichever thread runs first, the repeat sees
  // kAnswered with the first answer.
  std::thread repeat([&] { second = memo.Begin("k", std::chrono::seconds(30), t0); });
  memo.Finish("k", ResultMemo::Stage::kAnswered, "{\"n\":1}");
  repeat.join();
  EXPECT_EQ(second.stage, ResultMemo::Stage::kAnswered);
  EXPECT_EQ(second.answer, "{\"n\":1}");
}

TEST(ResultMemoTest, BoundedByItsLimit) {
  ResultMemo memo;
  const auto t0 = ResultMemo::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < ResultMemo::kMaxEntries + 10; ++i) {
    const std::string k = std::to_string(i);
    // Every entry has a 600-second window and none expire, so only eviction of the oldest keys can
    // keep the size within kMaxEntries.
    memo.Begin(k, std::chrono::seconds(600), t0);
    memo.Finish(k, ResultMemo::Stage::kAnswered, "{}");
  }
  EXPECT_LE(memo.SizeForTest(), ResultMemo::kMaxEntries);
}

}  // namespace
}  // namespace vn::server::internal
