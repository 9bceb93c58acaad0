/*
 * Implements sealing of secrets with AES-256-GCM over OpenSSL. Aead keeps a fetched cipher and a
 * copy of a 32-byte key and builds a fresh context for each Seal or Open, laying out results as
 * nonce, ciphertext and tag. Key checks and SecretSealer both hash the configured key with SHA-256
 * into that key; SecretSealer wraps the Aead output in the "enc:v1:" prefix and base64, with empty
 * associated data. The helpers build the bound associated data and recognize prefixed texts
 * without opening them.
 */
#include "credential/sealing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/random.h"

namespace vn::credential {

const base::Error errNoKeyToOpen = base::Error::Sentinel("store: encrypted secret but no key configured");
const base::Error errBoundSecretMalformed = base::Error::Sentinel("store: sealed secret too short");
const base::Error errSealedBase64 = base::Error::Sentinel("store: sealed secret is not valid base64");
const base::Error errSealedAuth = base::Error::Sentinel("store: sealed secret failed authentication");
const base::Error ErrWrongSecretKey =
    base::Error::Sentinel("store: secret key does not match the key this data was sealed under");

namespace {

// The domain label that opens the associated data of bound values: 19
// printable characters and a NUL, 20 bytes. Changing it unseals every bound
// value ever written.
constexpr std::string_view kBoundLabel{"vigilnest-sealed-v2\0", 20};
// The trailing NUL is part of the label, so the tenant that follows is already separated from it.
static_assert(kBoundLabel.size() == 20);

// The associated data and the plaintext of key checks: a label of their own,
// so no sealed secret can pass for a key check or the other way round. The
// plaintext is four bytes so that a check is exactly 32 bytes.
constexpr std::string_view kKeyCheckLabel = "vigilnest-key-check";
constexpr std::string_view kKeyCheckPlaintext = "vnkc";

// OpenSSL's newest reason as an Error; clears the thread's queue.
base::Error openSSLError(std::string_view op) {
  unsigned long code = ERR_get_error();
  // Only one queued code is reported; clearing drops the rest so they cannot surface in a later,
  // unrelated failure.
  ERR_clear_error();
  char buf[256] = "unknown OpenSSL failure";
  // With no code queued the buffer keeps its fallback text.
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Wrapf(base::ExternalError(buf), "store: {}", op);
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Aead::Aead(std::string_view key) {
  assert(key.size() == kKeySize);
  // The cipher is fetched once here and shared by every call, since contexts are made per
  // operation.
  cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher_ == nullptr) throw openSSLError("aes-256-gcm");
  std::copy(key.begin(), key.end(), key_.begin());
}

Aead::~Aead() {
  // The key bytes are wiped before the memory is released.
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_free(cipher_);
}

std::string Aead::Seal(std::string_view plaintext, std::string_view ad) const {
  // A fresh random nonce per call, since GCM under one key must never reuse a nonce; the tests
  // check that two seals of the same text differ.
  std::string nonce = base::RandomBytes(kNonceSize);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string out = nonce;
  // The layout is nonce, ciphertext, tag: a four-byte plaintext gives 12 + 4 + 16 = 32 bytes.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  // An update with a null output feeds associated data; empty parts are skipped, and the final
  // call emits no bytes for GCM, so the tag goes straight after the ciphertext.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_, key_.data(), bytes(nonce), nullptr) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(ad), int(ad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plaintext), int(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), ct + plaintext.size()) != 1) {
    throw openSSLError("seal");
  }
  return out;
}

std::string Aead::Open(std::string_view sealed, std::string_view ad) const {
  // Fewer than 28 bytes cannot hold nonce and tag, so this counts as a failed authentication
  // rather than a library error.
  if (sealed.size() < kNonceSize + kTagSize) throw errSealedAuth;
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view ct = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // The tag is copied because the tag control call takes a writable buffer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Failures here are library failures; a wrong key or altered data only shows at the final call.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher_, key_.data(), bytes(nonce), nullptr) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(ad), int(ad.size())) != 1) ||
      (!ct.empty() && EVP_DecryptUpdate(ctx.get(), pt, &len, bytes(ct), int(ct.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1) {
    throw openSSLError("open");
  }
  // A failed final means the tag did not verify: the queued reason is dropped, the unverified
  // plaintext wiped, and errSealedAuth thrown so callers can tell it from library errors.
  if (EVP_DecryptFinal_ex(ctx.get(), pt + ct.size(), &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    throw errSealedAuth;
  }
  return out;
}

// "enc:v2:" associated data: label, tenant, NUL, table, NUL, row, NUL,
// column. No length fields: the NULs separate, and none of the parts holds
// one (tenant IDs are hex, the others code constants or row keys).
std::string boundAssociatedData(std::string_view tenant, std::string_view table, std::string_view row,
                                std::string_view column) {
  std::string ad;
  // The extra three bytes are the NULs after tenant, table and row.
  ad.reserve(kBoundLabel.size() + tenant.size() + table.size() + row.size() + column.size() + 3);
  ad.append(kBoundLabel).append(tenant).push_back('\0');
  ad.append(table).push_back('\0');
  ad.append(row).push_back('\0');
  ad.append(column);
  return ad;
}

bool isSealedValue(std::string_view value) {
  if (!HasReservedSecretPrefix(value)) return false;
  // Both prefixes are seven characters, so the v1 length serves either; the form needs at least 28
  // decoded bytes, nonce plus tag, which an empty plaintext already gives.
  std::optional<std::string> raw = base::Base64Decode(value.substr(kSealedV1Prefix.size()));
  return raw && raw->size() > kNonceSize + kTagSize - 1;
}

bool HasReservedSecretPrefix(std::string_view value) {
  return value.starts_with(kSealedV1Prefix) || value.starts_with(kSealedV2Prefix);
}

std::string SealKeyCheck(std::string_view key) {
  // SHA-256 turns any key, an empty one included, into the 32 bytes Aead requires; the four-byte
  // plaintext makes the check 32 bytes.
  return Aead(base::Sha256(key)).Seal(kKeyCheckPlaintext, kKeyCheckLabel);
}

bool KeyCheckOpens(std::string_view key, std::string_view check) {
  try {
    return Aead(base::Sha256(key)).Open(check, kKeyCheckLabel) == kKeyCheckPlaintext;
  } catch (const base::Error& e) {
    // Too-short or altered checks and other keys surface as errSealedAuth and answer false;
    // library failures still throw.
    if (e.Is(errSealedAuth)) return false;
    throw;
  }
}

SecretSealer::SecretSealer(std::string_view key) : aead_(std::make_unique<const Aead>(base::Sha256(key))) {}

SecretSealer::~SecretSealer() = default;

std::string SecretSealer::Seal(std::string_view plaintext) const {
  return std::string(kSealedV1Prefix) + base::Base64Encode(aead_->Seal(plaintext, {}));
}

std::string SecretSealer::Open(std::string_view stored) const {
  // Only the v1 prefix is opened; any other text is returned unchanged.
  if (!stored.starts_with(kSealedV1Prefix)) return std::string(stored);
  std::optional<std::string> raw = base::Base64Decode(stored.substr(kSealedV1Prefix.size()));
  if (!raw) throw errSealedBase64;
  // Values decoding to 12 to 27 bytes pass this test and then fail in Aead::Open as errSealedAuth
  // instead.
  if (raw->size() < kNonceSize) throw errBoundSecretMalformed;
  return aead_->Open(*raw, {});
}

}  // namespace vn::credential
