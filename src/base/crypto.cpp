#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "base/error.h"
#include "base/hex.h"
#include "base/openssl_internal.h"

namespace vn::base {
namespace {

// OpenSSL may treat a null pointer with length 0 as "no key" rather than an
// empty key; pass a real (empty) buffer instead.
const unsigned char* Bytes(std::string_view s) {
  static const unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// EVP_sha256() makes OpenSSL 3 look the algorithm up on every digest, a
// third of a short digest's cost; every event hashes several texts, so the
// implementation is fetched once for the process (and never freed).
const EVP_MD* Sha256MD() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Bytes(data), data.size(), digest, &len, Sha256MD(), nullptr) != 1) {
    throw Wrap(internal::OpenSSLError(), "sha256");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (key.size() > static_cast<std::size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), Bytes(key), static_cast<int>(key.size()), Bytes(data), data.size(), mac, &len) ==
          nullptr) {
    throw Wrap(internal::OpenSSLError(), "hmac-sha256");
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vn::base
