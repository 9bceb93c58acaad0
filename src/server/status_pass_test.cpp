// Signed pass texts: what opens and what does not.
#include "server/status_pass.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace vn::server::internal {
namespace {

// A fixed 32-byte key, so every text in these tests is reproducible.
const std::string kKey(32, 'k');

// Base64url without padding of raw text, for forged passes.
std::string B64(const std::string& s) {
  std::string b = base::Base64Encode(s);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (b.ends_with('=')) b.pop_back();
  return b;
}

TEST(StatusPassTest, APassOpensUnderItsPurposeUntilTheEndOfItsExpirySecond) {
  const std::vector<std::string> fields = {"acme", "acct1", "1000", "nonce", "sid"};
  const std::string t = signStatusPass(kKey, kPassLabel, fields);
  EXPECT_EQ(t.find('='), std::string::npos);
  // An expiry of 1000 opens at a now of 999 and of 1000 but not at 1001. The wrong purpose, the
  // wrong key or the wrong field count each refuse.
  EXPECT_EQ(openStatusPass(kKey, kPassLabel, t, 5, 1000), fields);
  EXPECT_EQ(openStatusPass(kKey, kPassLabel, t, 5, 999), fields);
  EXPECT_FALSE(openStatusPass(kKey, kPassLabel, t, 5, 1001));
  EXPECT_FALSE(openStatusPass(kKey, kCookieLabel, t, 5, 1000));
  EXPECT_FALSE(openStatusPass(std::string(32, 'x'), kPassLabel, t, 5, 1000));
  EXPECT_FALSE(openStatusPass(kKey, kPassLabel, t, 4, 1000));
}

TEST(StatusPassTest, ForgedAndMalformedTextsDoNotOpen) {
  const std::string good = signStatusPass(kKey, kPassLabel, {"acme", "a", "1000", "n", "s"});
  const std::string joined = "acme|a|1000|n|s";
  const std::string mac = statusPassMAC(kKey, kPassLabel, joined);
  const std::string six = "acme|a|1000|n|s|x";
  const std::string nonnum = "acme|a|soon|n|s";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"sixth field", B64(six + "|" + statusPassMAC(kKey, kPassLabel, six))},
      {"missing field", B64("acme|a|1000|n|" + statusPassMAC(kKey, kPassLabel, "acme|a|1000|n"))},
      {"non-hex mac", B64(joined + "|" + std::string(64, 'z'))},
      {"short mac", B64(joined + "|" + mac.substr(0, 62))},
      {"trailing padding", good + "="},
      {"standard alphabet", base::Base64Encode(joined + "|" + mac)},
      {"non-numeric expiry", B64(nonnum + "|" + statusPassMAC(kKey, kPassLabel, nonnum))},
      {"not base64", "!!!!"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(openStatusPass(kKey, kPassLabel, c.text, 5, 0));
  }
  // The properly encoded form of the same text opens, so each case above fails only because of its
  // one change.
  EXPECT_TRUE(openStatusPass(kKey, kPassLabel, B64(joined + "|" + mac), 5, 0));
}

TEST(StatusPassTest, SessionIDsDependOnKeyAndDigest) {
  // 64 hex characters, one SHA-256 MAC. It differs from the pass-purpose MAC of the same text,
  // which shows the purposes are kept apart.
  EXPECT_EQ(statusSessionID(kKey, "h").size(), 64u);
  EXPECT_NE(statusSessionID(kKey, "h"), statusSessionID(kKey, "g"));
  EXPECT_NE(statusSessionID(kKey, "h"), statusPassMAC(kKey, kPassLabel, "h"));
}

}  // namespace
}  // namespace vn::server::internal
