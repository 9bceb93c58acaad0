#include "egress/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace vn::egress {
namespace {

TEST(Escape, QueryAndPathForms) {
  struct Case {
    std::string in, query, path;
  };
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
    const base::Error got = redact(base::Error(c.text), {secret, "", "42"});
    EXPECT_EQ(got.Message(), c.want);
  }
}

// Every form in which the client may quote a URL that holds credentials,
// and the credentials inside it on their own, come out as "[redacted]".
TEST(Redact, EveryFormOfAURL) {
  const std::string stored = "HTTPS://Hooks.Example.com/services/T1/B2/s3cr3tPath?token=tok%2Fen&sig=abc123";
  const std::string with_user = "https://ops:pa%24%24word@hooks.example.com/in";
  struct Case {
    std::string name, secret, text, want;
  };
  const std::vector<Case> cases = {
      {"as stored", stored, "POST \"" + stored + "\": refused", "POST \"[redacted]\": refused"},
      {"as sent, scheme lowered", stored,
       "POST \"https://Hooks.Example.com/services/T1/B2/s3cr3tPath?token=tok%2Fen&sig=abc123\": timeout",
       "POST \"[redacted]\": timeout"},
      {"normalised, host lowered too", stored,
       "POST https://hooks.example.com/services/T1/B2/s3cr3tPath?token=tok%2Fen&sig=abc123 failed",
       "POST [redacted] failed"},
      {"query-escaped", stored,
       "url=https%3A%2F%2Fhooks.example.com%2Fservices%2FT1%2FB2%2Fs3cr3tPath%3Ftoken%3Dtok%252Fen%26sig%3Dabc123 x",
       "url=[redacted] x"},
      {"path-escaped", stored,
       "/https:%2F%2Fhooks.example.com%2Fservices%2FT1%2FB2%2Fs3cr3tPath%3Ftoken=tok%252Fen&sig=abc123/",
       "/[redacted]/"},
      {"a query value as written", stored, "bad token tok%2Fen", "bad token [redacted]"},
      {"a query value decoded", stored, "bad token tok/en, sig abc123", "bad token [redacted], sig [redacted]"},
      {"a URL rewritten in a way no form foresees", "https://hooks.example.com/in?token=tok%2Fen&sig=abc123",
       "GET https://hooks.example.com/in?sig=abc123&token=tok%2Fen: 500",
       "GET https://hooks.example.com/in?sig=[redacted]&token=[redacted]: 500"},
      {"user information", with_user, "login ops:pa%24%24word refused", "login [redacted] refused"},
      {"a password decoded", with_user, "password pa$$word refused", "password [redacted] refused"},
      {"a bare query key", "https://h.example/in?s3cretKey", "key s3cretKey", "key [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(base::Error(c.text), {c.secret}).Message(), c.want);
  }
}

// Only whole tokens are replaced, so a short secret leaves the words it
// happens to be part of alone, while every standalone mention still goes.
TEST(Redact, WholeTokensOnly) {
  struct Case {
    std::string name, secret, text, want;
  };
  const std::vector<Case> cases = {
      {"inside a number", "42", "connect to port 4242 failed", "connect to port 4242 failed"},
      {"standalone", "42", "chat 42 not found", "chat [redacted] not found"},
      {"between punctuation", "42", "chat_id=42&x, (42)", "chat_id=[redacted]&x, ([redacted])"},
      {"at both ends", "42", "42", "[redacted]"},
      {"a letter in words", "a", "connection was aborted after a timeout",
       "connection was aborted after [redacted] timeout"},
      {"inside a longer word", "abc", "xabc abcx abc_ abc", "xabc abcx abc_ [redacted]"},
      {"a secret that begins with punctuation", "-100123", "chat x-100123 gone", "chat x[redacted] gone"},
      {"next to a multi-byte letter", "tok", "caf\u00e9tok tok\u00e9 tok", "caf\u00e9tok tok\u00e9 [redacted]"},
      {"a long secret in a sentence", "whsec_0123456789abcdef", "secret whsec_0123456789abcdef.",
       "secret [redacted]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(base::Error(c.text), {c.secret}).Message(), c.want);
  }
}

TEST(Redact, DoesNotKeepTheKind) {
  static const base::Error kSentinel = base::Error::Sentinel("webhook: test sentinel");
  const base::Error wrapped = base::Wrap(kSentinel, "POST https://hooks.example/s3cret");
  const base::Error got = redact(wrapped, {"https://hooks.example/s3cret"});
  EXPECT_EQ(got.Message(), "POST [redacted]: webhook: test sentinel");
  EXPECT_FALSE(got.Is(kSentinel));
  EXPECT_EQ(got.Cause(), nullptr);
}

}  // namespace
}  // namespace vn::egress
