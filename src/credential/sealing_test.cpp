/*
 * Pins the sealing error texts and checks the prefix and sealed-value tests, the key check and
 * SecretSealer against chosen inputs, including altered bytes, wrong keys and short or malformed
 * texts.
 */
#include "credential/sealing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/errors.h"
#include "testing/sealed_values.h"

namespace vn::credential {
namespace {

using ::testing::StartsWith;
using vn::testing::ZeroBase64;

constexpr const char* kKey = "correct horse battery staple";

// The texts are compared exactly, so changing any message fails here.
TEST(SealingErrorsTest, TextsArePinned) {
  EXPECT_STREQ(errNoKeyToOpen.what(), "store: encrypted secret but no key configured");
  EXPECT_STREQ(errBoundSecretMalformed.what(), "store: sealed secret too short");
  EXPECT_STREQ(errSealedBase64.what(), "store: sealed secret is not valid base64");
  EXPECT_STREQ(errSealedAuth.what(), "store: sealed secret failed authentication");
  EXPECT_STREQ(ErrWrongSecretKey.what(), "store: secret key does not match the key this data was sealed under");
}

TEST(SealingValueTest, PrefixAndSealedTests) {
  struct Case {
    std::string value;
    bool reserved;
    bool sealed;
  };
  // The 27 and 28 counts sit on either side of the more-than-27-byte rule; dropping the first
  // base64 character breaks the padding, "!!!!" is not base64, and the prefix must match in case
  // and position.
  const Case cases[] = {
      {"", false, false},
      {"plain", false, false},
      {"enc:v1:", true, false},
      {"enc:v1:" + ZeroBase64(27), true, false},
      {"enc:v1:" + ZeroBase64(28), true, true},
      {"enc:v2:" + ZeroBase64(28), true, true},
      {"enc:v2:" + ZeroBase64(28).substr(1), true, false},
      {"enc:v1:" + ZeroBase64(27) + "!!!!", true, false},
      {"enc:v3:" + ZeroBase64(40), false, false},
      {"ENC:V1:" + ZeroBase64(40), false, false},
      {" enc:v1:" + ZeroBase64(40), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HasReservedSecretPrefix(c.value), c.reserved);
    EXPECT_EQ(isSealedValue(c.value), c.sealed);
  }
}

TEST(KeyCheckTest, OpensOnlyUnderItsOwnKey) {
  std::string check = SealKeyCheck(kKey);
  // 12 nonce bytes, 4 plaintext bytes and 16 tag bytes.
  EXPECT_EQ(check.size(), 32u) << "a server secret's size";
  EXPECT_NE(SealKeyCheck(kKey), check) << "fresh nonce per check";
  EXPECT_TRUE(KeyCheckOpens(kKey, check));
  // Flips the lowest bit of one byte, leaving the length unchanged.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  // Byte 0 lies in the nonce, 13 in the ciphertext span 12 to 15, and 31 in the tag, so a change
  // to any part must fail.
  struct Case {
    const char* name;
    std::string key;
    std::string check;
  } cases[] = {
      {"other key", "correct horse battery stapler", check},
      {"empty key", "", check},
      {"nonce flipped", kKey, flip(check, 0)},
      {"label flipped", kKey, flip(check, 13)},
      {"tag flipped", kKey, flip(check, 31)},
      {"cut short", kKey, check.substr(0, 31)},
      {"empty check", kKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(KeyCheckOpens(c.key, c.check));
  }
}

TEST(SecretSealer, OpensWhatItSealsAndPassesPlaintext) {
  SecretSealer sealer(kKey);
  const std::string sealed = sealer.Seal("relay-secret");
  EXPECT_THAT(sealed, StartsWith("enc:v1:"));
  EXPECT_NE(sealer.Seal("relay-secret"), sealed) << "each seal takes a fresh nonce";
  EXPECT_EQ(sealer.Open(sealed), "relay-secret");
  EXPECT_EQ(sealer.Open("plain-secret"), "plain-secret");
  // A different key derives a different cipher key, so the tag does not verify.
  EXPECT_THROW_IS(SecretSealer("correct horse battery stapler").Open(sealed), errSealedAuth);
  EXPECT_THROW_IS(sealer.Open("enc:v1:!!"), errSealedBase64);
  // The body decodes to fewer bytes than the nonce, so the size check fires before any opening.
  EXPECT_THROW_IS(sealer.Open("enc:v1:AAAA"), errBoundSecretMalformed);
}

}  // namespace
}  // namespace vn::credential
