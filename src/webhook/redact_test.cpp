/*
 * Tests queryEscape and pathEscape byte by byte, and tests that redact finds a secret in all three
 * of its forms, skips empty secrets and returns an error with no kind and no cause.
 */
#include "webhook/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vn::webhook {
namespace {

TEST(Escape, QueryAndPathForms) {
  struct Case {
    std::string in, query, path;
  };
  // "$&+,;=@" shows the split: the path form keeps "$&+=@" but escapes "," and ";", while the
  // query form escapes all seven. Multibyte UTF-8 is escaped per byte.
  const std::vector<Case> cases = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"1234:AA/b?c#d", "1234%3AAA%2Fb%3Fc%23d", "1234:AA%2Fb%3Fc%23d"},
      {"$&+,;=@", "%24%26%2B%2C%3B%3D%40", "$&+%2C%3B=@"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.query);
    EXPECT_EQ(pathEscape(c.in), c.path);
  }
}

TEST(Redact, EveryFormOfEverySecret) {
  const std::string secret = "tok en/1";  // query form "tok+en%2F1", path form "tok%20en%2F1"
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"plain", "failed: tok en/1 said no", "failed: [redacted] said no"},
      {"query-escaped", "GET https://x/?t=tok+en%2F1 failed", "GET https://x/?t=[redacted] failed"},
      {"path-escaped", "POST https://x/tok%20en%2F1/send failed", "POST https://x/[redacted]/send failed"},
      {"several times", "tok en/1 tok en/1", "[redacted] [redacted]"},
      {"the second secret too", "chat 42 for tok en/1", "chat [redacted] for [redacted]"},
      {"nothing to hide", "connection refused", "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty secret in the middle is skipped, and "42" is redacted as a second secret.
    const base::Error got = redact(base::Error(c.text), {secret, "", "42"});
    EXPECT_EQ(got.Message(), c.want);
  }
}

TEST(Redact, DoesNotKeepTheKind) {
  static const base::Error kSentinel = base::Error::Sentinel("webhook: test sentinel");
  // The wrapped message is "POST <url>: webhook: test sentinel", so the cause's text is part of
  // what gets redacted.
  const base::Error wrapped = base::Wrap(kSentinel, "POST https://hooks.example/s3cret");
  const base::Error got = redact(wrapped, {"https://hooks.example/s3cret"});
  EXPECT_EQ(got.Message(), "POST [redacted]: webhook: test sentinel");
  // The result is a fresh error: it no longer matches the sentinel and has no cause.
  EXPECT_FALSE(got.Is(kSentinel));
  EXPECT_EQ(got.Cause(), nullptr);
}

}  // namespace
}  // namespace vn::webhook
