// Sealing of secrets at rest, as a tenant store does it: how a store takes
// its key and refuses to open keyless over sealed values. The cipher, the
// sealed text forms and their errors are credential/sealing.h; the sealing
// and opening operations themselves are methods of Store (store.h), which
// holds the cipher.
//
//   if (IsSealedWithoutKey(err)) ...   // start-up refuses to run keyless
//   st.SetSecretKey(key, KeyProof::kProven);
//
// Thread-safety: immutable error values and pure functions.
#pragma once

#include "base/error.h"

namespace vn::store {

// "store: sealed secrets already present but no secret key configured;
// refusing to fall back to plaintext": removing the key (or opening keyless)
// over a store that holds sealed values.
extern const base::Error errSealedNoKey;

// How a store takes the key it is given (Store::SetSecretKey).
enum class KeyProof {
  // Nothing else proves the key: when every sealed value the store tries
  // refuses it, the key is refused (credential::ErrWrongSecretKey).
  kProbe,
  // The key opened the control database's key check, so it is the key the
  // data was sealed under: a sealed value that does not open is damaged. The
  // store opens; such values are logged and counted here and left out
  // wherever they are read.
  kProven,
};

// True when `err` is errSealedNoKey or wraps it.
bool IsSealedWithoutKey(const base::Error& err);

}  // namespace vn::store
