// Test-only: fresh key pairs and self-signed certificates as PEM text, for
// the tests of the HTTP and synthetic check rules on mutual TLS.
//
//   TestPair p = NewTestPair(TestKeyType::kEc);
//   keyPairFit(p.cert_pem, p.key_pem);   // KeyPairFit::kMatch
//
// Thread-safety: each call makes its own keys.
#pragma once

#include <string>

namespace vn::config {

enum class TestKeyType { kEc, kRsa };

struct TestPair {
  std::string cert_pem;         // one self-signed CERTIFICATE block
  std::string key_pem;          // PKCS #8 "PRIVATE KEY"
  std::string traditional_pem;  // "EC PRIVATE KEY" or "RSA PRIVATE KEY"
};

TestPair NewTestPair(TestKeyType type);

}  // namespace vn::config
