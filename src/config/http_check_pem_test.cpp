#include "config/http_check_pem.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "config/http_check_test_util.h"

namespace vn::config {
namespace {

// Pairs are made once: key generation is the slow part of these tests.
const TestPair& Ec() {
  static const TestPair p = NewTestPair(TestKeyType::kEc);
  return p;
}
const TestPair& Ec2() {
  static const TestPair p = NewTestPair(TestKeyType::kEc);
  return p;
}
const TestPair& Rsa() {
  static const TestPair p = NewTestPair(TestKeyType::kRsa);
  return p;
}

std::string Block(std::string_view type, std::string_view der) {
  return "-----BEGIN " + std::string(type) + "-----\n" + base::Base64Encode(der) + "\n-----END " +
         std::string(type) + "-----\n";
}

// The DER bytes of a one-block PEM text.
std::string Der(const std::string& pem) {
  std::size_t from = pem.find('\n') + 1, to = pem.find("-----END");
  std::string b64;
  for (char c : pem.substr(from, to - from)) {
    if (c != '\n') b64 += c;
  }
  return *base::Base64Decode(b64);
}

TEST(PemTest, Certificates) {
  const std::string cert = Ec().cert_pem;
  const struct {
    std::string name;
    std::string text;
    bool want;
  } cases[] = {
      {"one", cert, true},
      {"chain", cert + Rsa().cert_pem, true},
      {"text before", "issued by ops\n" + cert, true},
      {"white space after", cert + "\n \t\r\n", true},
      {"CRLF lines", [&] {
         std::string s;
         for (char c : cert) {
           if (c == '\n') s += '\r';
           s += c;
         }
         return s;
       }(),
       true},
      {"text after", cert + "junk", false},
      {"a second block half written", cert + "-----BEGIN CERTIFICATE-----\nMIIB", false},
      {"key after", cert + Ec().key_pem, false},
      {"key only", Ec().key_pem, false},
      {"empty", "", false},
      {"no block", "not a certificate", false},
      {"not DER", Block("CERTIFICATE", "hello"), false},
      {"DER with a byte after", Block("CERTIFICATE", Der(cert) + std::string(1, '\0')), false},
      {"damaged base64 is stepped over, leaving nothing", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       false},
      {"damaged block then a good one", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + cert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pemCertificates(c.text), c.want);
  }
}

TEST(PemTest, PrivateKeyFirst) {
  EXPECT_TRUE(pemPrivateKeyFirst(Ec().key_pem));
  EXPECT_TRUE(pemPrivateKeyFirst(Ec().traditional_pem));
  EXPECT_TRUE(pemPrivateKeyFirst(Rsa().traditional_pem));
  EXPECT_TRUE(pemPrivateKeyFirst("comment\n" + Ec().key_pem));
  EXPECT_FALSE(pemPrivateKeyFirst(Ec().cert_pem + Ec().key_pem));
  EXPECT_FALSE(pemPrivateKeyFirst(""));
  EXPECT_FALSE(pemPrivateKeyFirst("secret"));
}

TEST(PemTest, KeyPairFit) {
  const struct {
    std::string name;
    std::string cert;
    std::string key;
    KeyPairFit want;
  } cases[] = {
      {"EC PKCS #8", Ec().cert_pem, Ec().key_pem, KeyPairFit::kMatch},
      {"EC SEC 1", Ec().cert_pem, Ec().traditional_pem, KeyPairFit::kMatch},
      {"RSA PKCS #1", Rsa().cert_pem, Rsa().traditional_pem, KeyPairFit::kMatch},
      {"leaf first in a chain", Ec().cert_pem + Rsa().cert_pem, Ec().key_pem, KeyPairFit::kMatch},
      {"another EC key", Ec().cert_pem, Ec2().key_pem, KeyPairFit::kMismatch},
      {"RSA key for an EC certificate", Ec().cert_pem, Rsa().key_pem, KeyPairFit::kMismatch},
      {"key of the second certificate", Ec().cert_pem + Rsa().cert_pem, Rsa().key_pem, KeyPairFit::kMismatch},
      {"key not DER", Ec().cert_pem, Block("PRIVATE KEY", "nope"), KeyPairFit::kUnreadable},
      {"no key block", Ec().cert_pem, Ec().cert_pem, KeyPairFit::kUnreadable},
      {"no certificate", "", Ec().key_pem, KeyPairFit::kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyPairFit(c.cert, c.key), c.want);
  }
}

}  // namespace
}  // namespace vn::config
