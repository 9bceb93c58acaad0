// Secure random bytes for tokens, salts and identifiers, from the
// operating system's generator through OpenSSL.
//
//   std::string token = "vnk_" + vn::base::RandomHex(16);   // 32 hex characters
//
// Thread-safety: callable from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vn::base {

// `n` cryptographically secure random bytes (any values, NUL included).
// Throws Error ("random bytes: <OpenSSL reason>") when the generator fails,
// which only happens when the system cannot provide entropy.
std::string RandomBytes(std::size_t n);

// `n_bytes` random bytes as 2 * n_bytes lowercase hex characters.
// Throws as RandomBytes.
std::string RandomHex(std::size_t n_bytes);

}  // namespace vn::base
