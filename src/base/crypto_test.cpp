/*
 * Checks the SHA-256 and HMAC-SHA-256 wrappers against fixed known vectors, and ConstantTimeEqual
 * against a small table. Each digest is checked both as hex and as raw bytes re-encoded with
 * HexEncode, so Sha256Hex and Sha256 must agree and the raw form must be 32 bytes. HMAC keys are
 * written as hex and decoded with HexDecode before use, so binary keys can sit in the table.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"

namespace vn::base {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in;
    std::string want_hex;
  };
  // The million-byte input makes the digest run over many 64-byte blocks, not just one short
  // message.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Only the first 16 characters of the input name the trace, which keeps the million-byte case
    // readable.
    SCOPED_TRACE(c.in.substr(0, 16));
    EXPECT_EQ(Sha256Hex(c.in), c.want_hex);
    const std::string raw = Sha256(c.in);
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_EQ(HexEncode(raw), c.want_hex);
  }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 checks a truncated output), plus
// an empty key and message.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key_hex;
    std::string data;
    std::string want_hex;
  };
  const std::string key131(131 * 2, 'a');  // 131 bytes of 0xaa
  // Case 3's key is 40 hex characters, so it is 20 bytes after decoding. key131 is longer than the
  // hash block, so HMAC must hash the key first. The empty case reaches OpenSSL through the
  // non-null empty buffer that Bytes supplies.
  const Case cases[] = {
      {"case 1", HexEncode(std::string(20, '\x0b')), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", HexEncode("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::string(40, 'a'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", "0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", key131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = HexDecode(c.key_hex);
    // ASSERT ends the whole test on a bad hex key, so the dereference below never sees nullopt.
    ASSERT_TRUE(key.has_value());
    const std::string mac = HmacSha256(*key, c.data);
    EXPECT_EQ(mac.size(), 32u);
    EXPECT_EQ(HexEncode(mac), c.want_hex);
  }
}

// HmacSha256 returns the full MAC, so the test cuts it to its first 16 bytes before comparing.
TEST(HmacSha256, Rfc4231TruncatedCase5) {
  const std::string mac = HmacSha256(std::string(20, '\x0c'), "Test With Truncation");
  EXPECT_EQ(HexEncode(mac.substr(0, 16)), "a3b6167473100ee06e0c796c2955552b");
}

// Covers differences at the first and last byte and unequal lengths, which fail before any
// comparison. It also covers embedded NULs, which std::string(ptr, 3) keeps, showing the
// comparison uses the length rather than a terminator.
TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace vn::base
