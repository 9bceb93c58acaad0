// Digests and message authentication: SHA-256, HMAC-SHA-256, and a
// comparison that takes the same time wherever the inputs differ.
//
//   std::string stored = vn::base::Sha256Hex(token);
//   if (!vn::base::ConstantTimeEqual(vn::base::Sha256Hex(presented), stored)) { ... }
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vn::base {

// The 32-byte SHA-256 digest of `data`, raw bytes.
// Throws Error ("sha256: <OpenSSL reason>") only if the library fails.
std::string Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lowercase hex characters.
// Throws as Sha256.
std::string Sha256Hex(std::string_view data);

// The 32-byte HMAC-SHA-256 of `data` under `key` (any length, empty
// included), raw bytes. Throws Error ("hmac-sha256: <OpenSSL reason>") only if
// the library fails.
std::string HmacSha256(std::string_view key, std::string_view data);

// True when `a` and `b` hold the same bytes. For inputs of equal length the
// time taken does not depend on where they differ, so secrets can be checked
// without leaking a prefix; unequal lengths answer false at once (the length
// of a digest or token is not secret).
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vn::base
