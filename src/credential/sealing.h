// Sealing of secrets at rest: the cipher, the sealed text forms, their
// errors and the tests on stored texts. A tenant store seals with these
// under the key it holds (store/sealing.h); the control database seals its
// relay secrets with a SecretSealer.
//
// Two forms, both "prefix + standard padded base64 of nonce (12 bytes),
// ciphertext and GCM tag (16 bytes)" under AES-256-GCM with key
// SHA-256(configured key):
//   "enc:v1:"  no associated data; the value may be copied anywhere.
//   "enc:v2:"  bound to its place: the associated data names the tenant, the
//              table, the row identity and the column, so a value copied to
//              another place fails authentication.
//
//   if (HasReservedSecretPrefix(body)) return FieldError("body", "reserved prefix");
//   std::string check = SealKeyCheck(key);   // later: KeyCheckOpens(key, check)
//   SecretSealer sealer(key);
//   std::string stored = sealer.Seal(secret);   // "enc:v1:..."
//
// Thread-safety: pure functions, immutable error values, and immutable
// cipher objects that serve any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_cipher_st;  // OpenSSL's EVP_CIPHER

namespace vn::credential {

// "store: encrypted secret but no key configured": opening a sealed value
// while no key is installed.
extern const base::Error errNoKeyToOpen;
// "store: sealed secret too short": a sealed value (either form) that
// decodes to fewer bytes than the nonce.
extern const base::Error errBoundSecretMalformed;
// "store: sealed secret is not valid base64": a sealed value whose body does
// not decode.
extern const base::Error errSealedBase64;
// "store: sealed secret failed authentication": wrong key, a value moved to
// another tenant, table, row or column, or damaged bytes.
extern const base::Error errSealedAuth;

// "store: secret key does not match the key this data was sealed under":
// the configured key opens neither the key check recorded when a key was
// first installed nor any sealed value it was tried on. Installing it
// would leave every sealed secret unreadable and seal new ones under it.
extern const base::Error ErrWrongSecretKey;

// The form prefixes.
inline constexpr std::string_view kSealedV1Prefix = "enc:v1:";
inline constexpr std::string_view kSealedV2Prefix = "enc:v2:";

// The sizes of the nonce that opens a sealed value and of the tag that ends
// it, in bytes.
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// True when `value` carries either prefix and the rest decodes as standard
// base64 to more than 27 bytes (room for nonce and tag).
bool isSealedValue(std::string_view value);

// True when `value` begins with either prefix. Handlers refuse user-supplied
// secrets and bodies that do, so plaintext can never pass for a sealed value.
bool HasReservedSecretPrefix(std::string_view value);

// The "enc:v2:" associated data of a value in `tenant`, `table`, `row`
// (the row's identity) and `column`.
std::string boundAssociatedData(std::string_view tenant, std::string_view table, std::string_view row,
                                std::string_view column);

// A key check for `key`: 32 bytes (a fresh nonce, a fixed four-byte label
// sealed under the key's cipher, the tag) that prove later whether a
// configured key is this one, without revealing it. Throws only when the
// random source or the cipher library fails.
std::string SealKeyCheck(std::string_view key);

// True when `check` was made by SealKeyCheck with `key`.
bool KeyCheckOpens(std::string_view key, std::string_view check);

// AES-256-GCM under one key. Immutable; each operation uses its own
// context, so one Aead serves any number of threads.
class Aead {
 public:
  // The size of the key the cipher takes: SHA-256 of the configured key.
  static constexpr std::size_t kKeySize = 32;

  // `key` is kKeySize bytes. Throws "store: aes-256-gcm: ..." when the
  // library has no such cipher.
  explicit Aead(std::string_view key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // nonce || ciphertext || tag, with `ad` as associated data. Throws only
  // when the random source or the cipher library fails.
  std::string Seal(std::string_view plaintext, std::string_view ad) const;

  // The plaintext of nonce || ciphertext || tag; errSealedAuth when the tag
  // does not verify (wrong key, other associated data, damaged bytes).
  std::string Open(std::string_view sealed, std::string_view ad) const;

 private:
  evp_cipher_st* cipher_ = nullptr;
  std::array<unsigned char, kKeySize> key_{};
};

// The "enc:v1:" form under one key, for secrets kept outside any tenant
// store (the control database's relay secrets): the same texts a tenant
// store's unbound secrets take, so one key opens both.
//
//   SecretSealer sealer(key);
//   std::string stored = sealer.Seal(secret);   // "enc:v1:..."
//   std::string plain = sealer.Open(stored);    // plaintext passes unchanged
//
// Immutable: one sealer serves any number of threads.
class SecretSealer {
 public:
  // `key` is the configured secret key (not empty). Throws
  // "store: aes-256-gcm: ..." when the cipher library has no such cipher.
  explicit SecretSealer(std::string_view key);
  ~SecretSealer();
  SecretSealer(const SecretSealer&) = delete;
  SecretSealer& operator=(const SecretSealer&) = delete;

  // The sealed form of `plaintext`. Throws only when the random source or
  // the cipher library fails.
  std::string Seal(std::string_view plaintext) const;
  // The plaintext of a sealed value; a value without the "enc:v1:" prefix
  // is returned unchanged (written before sealing). Throws errSealedBase64,
  // errBoundSecretMalformed or errSealedAuth.
  std::string Open(std::string_view stored) const;

 private:
  std::unique_ptr<const Aead> aead_;
};

}  // namespace vn::credential
