/*
 * Exercises the writer's status rules, the serializer's field filtering, length, Connection and
 * Content-Type sniffing, the close check, and the JSON error body and writer.
 */
#include "http/reply_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/json_error_internal.h"

namespace vn::http::internal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(BufferedWriterTest, FirstStatusWinsAndWriteImplies200) {
  BufferedWriter w;
  w.WriteHeader(201);
  w.WriteHeader(500);
  w.Write("a");
  w.Write("b");
  Reply r = w.Take();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "ab");

  // Because Take reset the status, this Write starts a new reply at 200, and the later 404 is
  // ignored.
  w.Write("x");
  w.WriteHeader(404);
  r = w.Take();
  EXPECT_EQ(r.status, 200);

  // A second Take in a row yields the defaults: 200 and an empty body.
  r = w.Take();
  EXPECT_EQ(r.status, 200) << "nothing written means 200";
  EXPECT_EQ(r.body, "");
}

TEST(BufferedWriterTest, HeaderChangesAfterTheStatusAreNotSent) {
  BufferedWriter w;
  w.Header().Set("X-Before", "1");
  w.WriteHeader(202);
  // Setting a field after the status changes only the live header, while the reply keeps the copy
  // taken at WriteHeader.
  w.Header().Set("X-After", "2");
  Reply r = w.Take();
  EXPECT_EQ(r.header.Get("X-Before"), "1");
  EXPECT_FALSE(r.header.Has("X-After"));
}

TEST(BufferedWriterTest, InvalidStatusBecomes500) {
  BufferedWriter w;
  // 42 lies outside 200 to 599, so it is logged and replaced by 500.
  w.WriteHeader(42);
  EXPECT_EQ(w.Take().status, 500);
}

TEST(SerializeHeadTest, Basics) {
  Reply r;
  r.status = 404;
  r.header.Add("X-A", "1");
  r.header.Add("Content-Length", "999");
  r.header.Add("Connection", "keep-alive");
  r.header.Add("Transfer-Encoding", "chunked");
  r.header.Add("Bad Name", "dropped");
  // The CRLF in the value turns into two spaces, so the text stays inside one field line.
  r.header.Add("X-Injected", "a\r\nSet-Cookie: evil");
  r.header.Add("Content-Type", "text/plain");
  r.body = "hello";
  std::string head = SerializeHead(r, {.version = 11, .head_request = false, .close = false});
  EXPECT_THAT(head, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(head, HasSubstr("X-A: 1\r\n"));
  // The length comes from the 5-byte body, not from the handler's 999.
  EXPECT_THAT(head, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(head, HasSubstr("X-Injected: a  Set-Cookie: evil\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nDate: "));
  EXPECT_THAT(head, Not(HasSubstr("999")));
  // With version 11 and no close, no Connection field is emitted at all.
  EXPECT_THAT(head, Not(HasSubstr("Connection")));
  EXPECT_THAT(head, Not(HasSubstr("chunked")));
  EXPECT_THAT(head, Not(HasSubstr("Bad Name")));
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

TEST(SerializeHeadTest, ConnectionAndVersion) {
  Reply r;
  EXPECT_THAT(SerializeHead(r, {.version = 11, .close = true}), HasSubstr("Connection: close\r\n"));
  std::string h10 = SerializeHead(r, {.version = 10, .close = false});
  EXPECT_THAT(h10, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(h10, HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_THAT(SerializeHead(r, {.version = 10, .close = true}), HasSubstr("Connection: close\r\n"));
}

TEST(SerializeHeadTest, LengthRules) {
  Reply r;
  r.status = 204;
  r.body = "ignored";
  // 204 and 304 carry no body, so no length is written even though a body is set.
  EXPECT_THAT(SerializeHead(r, {}), Not(HasSubstr("Content-Length")));
  r.status = 304;
  EXPECT_THAT(SerializeHead(r, {}), Not(HasSubstr("Content-Length")));

  // HEAD: the length of the body the GET handler wrote.
  Reply head;
  head.body = "0123456789";
  EXPECT_THAT(SerializeHead(head, {.head_request = true}), HasSubstr("Content-Length: 10\r\n"));
  // A HEAD handler that wrote nothing may state the length itself.
  Reply stated;
  stated.header.Set("Content-Length", "1234");
  EXPECT_THAT(SerializeHead(stated, {.head_request = true}), HasSubstr("Content-Length: 1234\r\n"));
  // Without HEAD the stated length is dropped, and the empty body gives 0.
  EXPECT_THAT(SerializeHead(stated, {.head_request = false}), HasSubstr("Content-Length: 0\r\n"));
}

TEST(SerializeHeadTest, SniffsAMissingContentType) {
  struct Case {
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"plain words\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Reply r;
    r.body = c.body;
    EXPECT_THAT(SerializeHead(r, {}), HasSubstr(std::string("Content-Type: ") + c.want + "\r\n"));
  }
  Reply empty;
  // An empty body gets no Content-Type at all.
  EXPECT_THAT(SerializeHead(empty, {}), Not(HasSubstr("Content-Type")));
}

TEST(ReplyTest, WantsClose) {
  Reply r;
  EXPECT_FALSE(WantsClose(r));
  // Both the field name and the token match here regardless of case.
  r.header.Set("connection", "Close");
  EXPECT_TRUE(WantsClose(r));
}

TEST(JSONErrorTest, Body) {
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"not found", "{\"error\":\"not found\"}\n"},
      {"a \"q\" \\ b", "{\"error\":\"a \\\"q\\\" \\\\ b\"}\n"},
      {"<b>&", "{\"error\":\"\\u003cb\\u003e\\u0026\"}\n"},
      {"line\nnext\x01", "{\"error\":\"line\\nnext\\u0001\"}\n"},
      {"\xe2\x80\xa8 \xe2\x80\xa9 \xe2\x82\xac", "{\"error\":\"\\u2028 \\u2029 \xe2\x82\xac\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(JSONErrorBody(c.message), c.want);
  }
  BufferedWriter w;
  w.Header().Set("Content-Type", "text/html");
  WriteJSONError(w, 503, "busy");
  Reply r = w.Take();
  EXPECT_EQ(r.status, 503);
  // WriteJSONError replaces the handler's text/html instead of adding a second Content-Type.
  EXPECT_EQ(r.header.Values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "{\"error\":\"busy\"}\n");
}

}  // namespace
}  // namespace vn::http::internal
