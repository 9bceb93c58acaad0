// Sealing of secrets at rest: the sealed text forms, their errors and the
// tests on stored texts. The sealing and opening operations themselves are
// methods of Store (store.h), which holds the cipher.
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
//   if (IsSealedWithoutKey(err)) ...   // start-up refuses to run keyless
//   std::string check = SealKeyCheck(key);   // later: KeyCheckOpens(key, check)
//
// Thread-safety: pure functions and immutable error values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::store {

namespace internal {
class Aead;
}  // namespace internal

// "store: sealed secrets already present but no secret key configured;
// refusing to fall back to plaintext": removing the key (or opening keyless)
// over a store that holds sealed values.
extern const base::Error errSealedNoKey;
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

// How a store takes the key it is given (Store::SetSecretKey).
enum class KeyProof {
  // Nothing else proves the key: when every sealed value the store tries
  // refuses it, the key is refused (ErrWrongSecretKey).
  kProbe,
  // The key opened the control database's key check, so it is the key the
  // data was sealed under: a sealed value that does not open is damaged. The
  // store opens; such values are logged and counted here and left out
  // wherever they are read.
  kProven,
};

// The form prefixes.
inline constexpr std::string_view kSealedV1Prefix = "enc:v1:";
inline constexpr std::string_view kSealedV2Prefix = "enc:v2:";

// True when `value` carries either prefix and the rest decodes as standard
// base64 to more than 27 bytes (room for nonce and tag).
bool isSealedValue(std::string_view value);

// True when `value` begins with either prefix. Handlers refuse user-supplied
// secrets and bodies that do, so plaintext can never pass for a sealed value.
bool HasReservedSecretPrefix(std::string_view value);

// True when `err` is errSealedNoKey or wraps it.
bool IsSealedWithoutKey(const base::Error& err);

// A key check for `key`: 32 bytes (a fresh nonce, a fixed four-byte label
// sealed under the key's cipher, the tag) that prove later whether a
// configured key is this one, without revealing it. Throws only when the
// random source or the cipher library fails.
std::string SealKeyCheck(std::string_view key);

// True when `check` was made by SealKeyCheck with `key`.
bool KeyCheckOpens(std::string_view key, std::string_view check);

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
  std::unique_ptr<const internal::Aead> aead_;
};

}  // namespace vn::store
