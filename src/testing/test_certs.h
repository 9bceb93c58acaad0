// Throwaway certificates for TLS tests: a fresh CA and a server certificate
// it signed for one host name or IP literal, as PEM text. A client that
// trusts `ca_pem` accepts the server certificate for `host` and nothing
// else, so a test can present "a certificate for another host".
//
//   TestCertificates certs = NewTestCertificates("hooks.example.test");
//   StubServer stub("127.0.0.1", &certs.server);
//   WriteFile(dir.Path() / "ca.pem", certs.ca_pem);   // the client's CA file
//
// Thread-safety: each call makes its own keys.
#pragma once

#include <string>
#include <string_view>

#include "testing/stub_server.h"

namespace vn::testing {

struct TestCertificates {
  std::string ca_pem;  // the CA's certificate
  TlsOptions server;   // the leaf for the host, and its key
};

// A P-256 CA valid from an hour ago for a day, and a leaf whose subject
// alternative name is `host` (an IP entry when `host` is an IP literal, else
// a DNS entry), for server authentication. Throws base::Error when OpenSSL
// fails.
TestCertificates NewTestCertificates(std::string_view host);

}  // namespace vn::testing
