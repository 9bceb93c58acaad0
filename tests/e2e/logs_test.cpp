// The log routes on the real daemon, both engines: lines ingested through
// POST /v1/ingest are found by the search, read with their context,
// followed by a waiting tail that ingest wakes, counted by the histogram,
// and deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::StartsWith;

class LogsE2E : public IngestDaemon {
 protected:
  base::JsonValue Get(const std::string& path) {
    std::string reply = Send("GET", path, "", key_);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200")) << path << "\n" << reply;
    return base::ParseJSONDocument(ReplyBody(reply));
  }
  // An hour ago, Unix seconds: a range the search accepts.
  static std::string Since() { return std::to_string(std::time(nullptr) - 3600); }
  std::vector<std::string> Messages(const std::string& path) {
    std::vector<std::string> out;
    const base::JsonValue doc = Get(path);
    const base::JsonValue* lines = doc.Find("lines");
    if (lines == nullptr) return out;
    for (const base::JsonValue& l : lines->Items()) out.emplace_back(l.Find("message")->Text());
    return out;
  }
};

TEST_P(LogsE2E, SearchLineTailAndDeletion) {
  for (const char* m : {"TIMEOUT 50%_x", "timeout 50ab", "\xC3\x84RGER beim Start"}) {
    ASSERT_THAT(Ingest(std::string(R"({"message":")") + m + "\"}"), StartsWith("HTTP/1.1 202"));
  }
  struct Case {
    std::string q;
    std::vector<std::string> want;  // newest first
  };
  const std::vector<Case> cases = {
      {"%2250%25_%22", {"TIMEOUT 50%_x"}},
      {"Timeout", {"timeout 50ab", "TIMEOUT 50%_x"}},
      {"-env:prod", {"\xC3\x84RGER beim Start", "timeout 50ab", "TIMEOUT 50%_x"}},
      {"%C3%A4rger", {"\xC3\x84RGER beim Start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(Messages("/v1/logs?since=" + Since() + "&q=" + c.q), c.want);
  }
  std::string reply = Send("GET", "/v1/logs?since=" + Since() + "&q=host:%3Ea", "", key_);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 422"));
  EXPECT_EQ(ReplyBody(reply), "{\"error\":\"host: takes a value, not a comparison\",\"offset\":5}\n");
  EXPECT_THAT(Send("GET", "/v1/logs/12abc", "", key_), StartsWith("HTTP/1.1 404"));

  // The newest line's id is the tail's cursor.
  base::JsonValue head = Get("/v1/projects/web/logtail");
  const std::string cursor(head.Find("cursor")->Text());
  ASSERT_EQ(head.Find("lines")->size(), 3u);
  EXPECT_EQ(Get("/v1/logs/" + cursor).Find("before")->size(), 2u);

  // A tail waiting after the cursor is answered with the next stored line.
  std::future<std::string> waiting = std::async(std::launch::async, [&] {
    return Send("GET", "/v1/projects/web/logtail?after=" + cursor + "&wait=20", "", key_);
  });
  ASSERT_THAT(Ingest(R"({"message":"arrives later"})"), StartsWith("HTTP/1.1 202"));
  reply = waiting.get();
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
  base::JsonValue tail = base::ParseJSONDocument(ReplyBody(reply));
  ASSERT_EQ(tail.Find("lines")->size(), 1u);
  EXPECT_EQ(tail.Find("lines")->Items()[0].Find("message")->Text(), "arrives later");
  EXPECT_EQ(tail.Find("cursor")->Text(), tail.Find("lines")->Items()[0].Find("id")->Text());

  base::JsonValue h = Get("/v1/logs/histogram?since=0&until=3600");
  EXPECT_EQ(h.Find("interval")->Text(), "60");
  EXPECT_EQ(h.Find("buckets")->size(), 60u);

  reply = Send("DELETE", "/v1/logs/" + cursor, "", key_);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 204"));
  EXPECT_THAT(Send("GET", "/v1/logs/" + cursor, "", key_), StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(Messages("/v1/logs?since=" + Since() + "&q=rger").size(), 0u);
  reply = Send("DELETE", "/v1/projects/web/sources/api/logs?since=5&until=5", "", key_);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 400"));
}

VN_INSTANTIATE_ENGINES(LogsE2E);

}  // namespace
}  // namespace vn::e2e
