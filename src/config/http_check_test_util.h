// Test-only helpers of the HTTP, browser and synthetic check tests: fresh
// key pairs and self-signed certificates as PEM text for mutual TLS, a text
// as a JSON string literal, and problems in the short form tables compare.
//
//   TestPair p = NewTestPair(TestKeyType::kEc);
//   keyPairFit(p.cert_pem, p.key_pem);   // KeyPairFit::kMatch
//   EXPECT_EQ(ProblemRules(problems), (std::vector<std::string>{"with.auth oneof"}));
//
// Thread-safety: each call makes its own keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "valid/rules.h"

namespace vn::config {

enum class TestKeyType { kEc, kRsa };

struct TestPair {
  std::string cert_pem;         // one self-signed CERTIFICATE block
  std::string key_pem;          // PKCS #8 "PRIVATE KEY"
  std::string traditional_pem;  // "EC PRIVATE KEY" or "RSA PRIVATE KEY"
};

TestPair NewTestPair(TestKeyType type);

// `s` as a JSON string literal, quotes included.
std::string JsonString(std::string_view s);

// Each problem as its field, a space and its rule.
std::vector<std::string> ProblemRules(const std::vector<valid::FieldError>& problems);

}  // namespace vn::config
