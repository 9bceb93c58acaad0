/*
 * Checks that join codes carry their JSON keys in order with escaping, contain no padding or
 * standard-base64 symbols, decode back to the input with V set to 1, and that bad input is refused
 * with the documented messages in order.
 */
#include "joincode/joincode.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/errors.h"

namespace vn::joincode {
namespace {

using vn::testing::ErrorText;

// The JSON inside a join code.
std::string Inner(const std::string& code) {
  // Inner undoes base64url on its own, without the code under test; substr(4) skips "vnj_", and
  // "undecodable" marks a failed decode.
  std::string b64 = code.substr(4);
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += '=';
  return base::Base64Decode(b64).value_or("undecodable");
}

TEST(JoinCode, EncodesTheKeysInOrderAndDecodesBack) {
  const std::string code(48, 'a');
  struct Case {
    Join join;
    std::string json;
  };
  // V is 0 and 7 here to show Encode overrides it; the second case shows the omitted s and
  // HTML-escaped <&> in the tenant ID.
  const Case cases[] = {
      {{"https://box.example", "t1", code, true, 0},
       R"({"u":"https://box.example","t":"t1","c":")" + code + R"(","s":true,"v":1})"},
      {{"http://10.0.0.2:8391/", "t<&>", code, false, 7},
       R"({"u":"http://10.0.0.2:8391/","t":"t\u003c\u0026\u003e","c":")" + code + R"(","v":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string j = Encode(c.join);
    EXPECT_EQ(j.rfind("vnj_", 0), 0u);
    EXPECT_EQ(j.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(Inner(j), c.json);
    Join want = c.join;
    want.V = 1;
    EXPECT_EQ(Decode(j), want);
  }
  // "!!" is not base64url, and "xyz_" is the wrong prefix; both give nullopt.
  EXPECT_EQ(Decode("vnj_!!"), std::nullopt);
  EXPECT_EQ(Decode("xyz_e30"), std::nullopt);
}

TEST(JoinCode, RefusalsInOrder) {
  const std::string code(48, 'a');
  struct Case {
    Join join;
    std::string error;
  };
  // Empty fields are reported before bad UTF-8, and bad UTF-8 before the URL checks; ftp and
  // relative URLs parse but fail the http(s) test.
  const Case cases[] = {
      {{"", "t", code}, "joincode: box url, hosted tenant id, and code are all required"},
      {{"https://b", "t", ""}, "joincode: box url, hosted tenant id, and code are all required"},
      {{"https://b", "t\xff", code}, "joincode: box url, hosted tenant id, and code must be valid UTF-8"},
      {{"ftp://box.example/", "t", code}, "joincode: box url \"ftp://box.example/\" is not an absolute http(s) url"},
      {{"/relative/path", "t", code}, "joincode: box url \"/relative/path\" is not an absolute http(s) url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ErrorText([&] { Encode(c.join); }), c.error);
  }
  // The parser's own reason is not fixed text, so only the message prefix is compared.
  EXPECT_EQ(ErrorText([&] { Encode({"ht tp://x", "t", code}); }).rfind("joincode: box url: ", 0), 0u);
}

}  // namespace
}  // namespace vn::joincode
