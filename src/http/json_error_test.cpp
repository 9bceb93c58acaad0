/*
 * Tests that WriteJSONValue replaces earlier content headers, keeps object member order and ends
 * with a newline. It also checks that JSONErrorBody matches encoding the same object through
 * base::EncodeJSON, byte for byte.
 */
#include "http/json_error.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/json_error_internal.h"
#include "testing/recorder.h"

namespace vn::http {
namespace {

TEST(WriteJSONValue, HeadersStatusBodyAndNewline) {
  testing::Recorder w;
  w.Header().Set("Content-Type", "text/html");
  // Added rather than set, so the expectation below confirms that every earlier value is replaced.
  w.Header().Add("X-Content-Type-Options", "other");
  base::JsonValue body = base::JsonValue::Object({{"z", base::JsonValue::Int(1)}, {"a", base::JsonValue()}});
  WriteJSONValue(w, 201, body);
  testing::Reply r = w.Take();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header.Values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(r.header.Values("X-Content-Type-Options"), std::vector<std::string_view>{"nosniff"});
  // Members come out in insertion order, z before a, and a default JsonValue encodes as null.
  EXPECT_EQ(r.body, "{\"z\":1,\"a\":null}\n");
}

// The platform's own error bodies and handlers' replies share one escaper:
// an invalid byte in a message reads the same in both.
TEST(JSONErrorBody, WritesLikeEveryOtherReply) {
  // Messages with bytes that are not valid UTF-8 or are control characters check that the escaping
  // matches as well as the plain text.
  const char* messages[] = {"not found", "bad \xFF byte", "<b>&\xE2\x80\xA8", "cut \xE2\x82", "tab\t\x01"};
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    base::JsonValue body = base::JsonValue::Object({{"error", base::JsonValue::String(message)}});
    EXPECT_EQ(internal::JSONErrorBody(message), base::EncodeJSON(body) + "\n");
  }
  EXPECT_EQ(internal::JSONErrorBody("bad \xFF"), "{\"error\":\"bad \\ufffd\"}\n");
}

}  // namespace
}  // namespace vn::http
