/*
 * Builds a throwaway certificate chain with OpenSSL and returns it as PEM text.
 * NewTestCertificates first makes a P-256 key and a self-signed CA certificate. It then makes a
 * second key and a leaf certificate for one host, which the CA signs. Key and Cert own the OpenSSL
 * objects through unique_ptr deleters, so every thrown failure still frees them. Check turns any
 * failed call into a thrown base::Error. NewCert fills the fields every certificate needs and
 * AddExtension adds extensions; X509_sign runs only after the last extension, because the
 * signature covers them.
 */
#include "testing/test_certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/error.h"

namespace vn::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Clearing the queue keeps this failure's errors from being reported by a later, unrelated OpenSSL
// call on the same thread.
[[noreturn]] void Fail(const char* what) {
  ERR_clear_error();
  throw base::Errorf("test certificates: {} failed", what);
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer goes into the context so that "keyid:always" can read the issuer's subject key
  // identifier; for the CA, issuer and subject are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // Freed before the Check, so a failed add does not leak the extension.
  X509_EXTENSION_free(ext);
  Check(ok, "X509_add_ext");
}

// A certificate for `key` named `common_name`, not yet signed; its issuer
// is `issuer` (itself when null).
Cert NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  BIGNUM* serial = BN_new();
  // A random serial of at most 63 bits, so it stays a positive integer when encoded.
  bool ok = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  Check(ok, "serial number");
  // Example: notBefore is 3600 s before now and notAfter 86400 s after, so the certificate is
  // valid for 25 hours around its creation.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  Check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject name");
  // With no issuer, the certificate names itself as issuer and becomes self-signed once signed
  // with its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // The data points into the BIO's buffer and has no terminating NUL, so it is copied with its
  // length before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  // inet_pton returns 1 only for a complete address; 16 bytes hold an IPv6 one.
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TestCertificates NewTestCertificates(std::string_view host_view) {
  const std::string host(host_view);
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "vigilnest test CA", nullptr);
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (CA)");

  Key leaf_key = NewKey();
  Cert leaf = NewCert(leaf_key.get(), host, ca.get());
  AddExtension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  const std::string san = (IsIPLiteral(host) ? "IP:" : "DNS:") + host;
  AddExtension(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str());
  AddExtension(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
  AddExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // The leaf is signed with the CA's key, which is what makes it chain to ca_pem.
  Check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (leaf)");

  TestCertificates out;
  out.ca_pem = Pem(ca.get());
  out.server.cert_pem = Pem(leaf.get());
  out.server.key_pem = Pem(leaf_key.get());
  return out;
}

}  // namespace vn::testing
