#include "config/http_check_test_util.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "base/json.h"

namespace vn::config {
namespace {

void check(bool ok) {
  // A test fixture that cannot make its keys cannot test anything.
  if (!ok) std::abort();
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPair NewTestPair(TestKeyType type) {
  EVP_PKEY* key = type == TestKeyType::kEc ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024});
  check(key != nullptr);
  X509* cert = X509_new();
  check(cert != nullptr);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  check(X509_sign(cert, key, EVP_sha256()) > 0);

  TestPair out;
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1);
  out.cert_pem = drain(bio);
  bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  out.key_pem = drain(bio);
  bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  out.traditional_pem = drain(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string JsonString(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

std::vector<std::string> ProblemRules(const std::vector<valid::FieldError>& problems) {
  std::vector<std::string> out;
  for (const valid::FieldError& p : problems) out.push_back(p.field + " " + p.rule);
  return out;
}

}  // namespace vn::config
