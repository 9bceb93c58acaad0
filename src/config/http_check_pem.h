// PEM texts that an HTTP check's mutual TLS carries: the client certificate
// chain in its parameters and the private key in its env. Answers whether
// they read, and whether a key belongs to its certificate, so a check is
// refused when it is saved rather than failing on every agent at run time.
//
//   if (!pemCertificates(with_client_cert)) { ... }          // "pem_certificate"
//   switch (keyPairFit(with_client_cert, env_client_key)) {
//     case KeyPairFit::kMismatch: ...                         // "key_mismatch"
//   }
//
// PEM blocks are found as RFC 7468 text decoding does it: text before a
// block is skipped, a damaged block is stepped over. DER is read with
// OpenSSL and must be used in full (no trailing bytes).
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace vn::config {

// True when `text` holds one or more PEM blocks, each labelled CERTIFICATE
// and holding a DER X.509 certificate, and nothing but white space after the
// last one. False for any other block, for no block, and for trailing text.
bool pemCertificates(std::string_view text);

// True when the first PEM block of `text` exists and its label ends with
// "PRIVATE KEY" ("PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", ...).
bool pemPrivateKeyFirst(std::string_view text);

// How a private key fits a certificate chain.
enum class KeyPairFit {
  kMatch,       // the key is the private half of the first certificate's key
  kMismatch,    // both read, but the key is of another pair (or another algorithm)
  kUnreadable,  // no certificate, no private-key block, or DER that does not read
};

// Loads `certs_pem` (its CERTIFICATE blocks; the first is the leaf) and the
// first private-key block of `key_pem` (PKCS #1, PKCS #8 or SEC 1; an
// encrypted key does not read) as a TLS client would, and compares the
// key with the leaf's public key.
KeyPairFit keyPairFit(std::string_view certs_pem, std::string_view key_pem);

}  // namespace vn::config
