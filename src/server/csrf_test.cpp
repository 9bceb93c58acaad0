/*
 * Tests that the token matches a published HMAC-SHA256 test vector and changes with the key. Also
 * tests that csrfOK passes safe methods whatever their headers, while any other method needs both
 * the exact token and the exact origin.
 */
#include "server/csrf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/request.h"

namespace vn::server {
namespace {

TEST(XSRFToken, IsTheHexHMACOfTheDigest) {
  // RFC 4231, test case 2.
  EXPECT_EQ(xsrfToken("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A changed key gives a different token, which is why the "older key" case below fails.
  EXPECT_NE(xsrfToken("key one", "digest"), xsrfToken("key two", "digest"));
}

TEST(CSRFOK, UnsafeMethodsNeedTheTokenAndTheExactOrigin) {
  const std::string kOrigin = "https://portal.example";
  // Built from the same key and digest that are passed to csrfOK below, so kToken is the only
  // accepted token.
  const std::string kToken = xsrfToken("key", "digest");
  struct Case {
    const char* method;
    std::optional<std::string> token;
    std::optional<std::string> origin;
    bool ok;
  } cases[] = {
      {"GET", std::nullopt, std::nullopt, true},
      {"HEAD", std::nullopt, std::nullopt, true},
      {"OPTIONS", std::nullopt, "https://evil.example", true},
      {"POST", kToken, kOrigin, true},
      {"PUT", kToken, kOrigin, true},
      {"DELETE", kToken, kOrigin, true},
      {"PATCH", kToken, kOrigin, true},
      {"POST", std::nullopt, kOrigin, false},
      {"POST", "", kOrigin, false},
      {"POST", kToken.substr(0, 63), kOrigin, false},
      {"POST", xsrfToken("older key", "digest"), kOrigin, false},
      {"POST", kToken, std::nullopt, false},
      {"POST", kToken, "", false},
      {"POST", kToken, "https://Portal.example", false},
      {"POST", kToken, "HTTPS://portal.example", false},
      {"POST", kToken, "https://portal.example:443", false},
      {"POST", kToken, "https://portal.example/", false},
      {"POST", kToken, "https://portal.example.evil", false},
      {"post", kToken, "https://evil.example", false},
  };
  // The origin cases differ from kOrigin only in case, an explicit port, a trailing slash or a
  // suffix. All of them fail because the comparison is byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.token.value_or("(none)") + " " + c.origin.value_or("(none)"));
    http::Request r;
    r.SetMethod(c.method);
    // A missing header and an empty one are different cases: nullopt adds nothing, while "" adds
    // an empty value. Both must fail.
    if (c.token) r.MutableHeader().Add("X-XSRF-Token", *c.token);
    if (c.origin) r.MutableHeader().Add("Origin", *c.origin);
    EXPECT_EQ(csrfOK(r, "key", "digest", kOrigin), c.ok);
  }
}

}  // namespace
}  // namespace vn::server
