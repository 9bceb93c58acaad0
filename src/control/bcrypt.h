// Password hashing with bcrypt (through libxcrypt): new hashes are "$2b$" at
// cost 10; "$2a$" and "$2y$" hashes verify too.
//
//   std::string stored = HashPassword(password);   // ~60 ms at cost 10
//   if (PasswordMatches(presented, stored)) { ... }
//
// Neither function ever puts the password into an error text.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::control {

// The cost of every password hash the control plane writes.
inline constexpr int kBcryptCost = 10;

// "bcrypt: password length exceeds 72 bytes": bcrypt reads only 72 bytes, so
// a longer password is refused rather than silently cut.
extern const base::Error ErrPasswordTooLong;
// "bcrypt: password contains a NUL byte": the hash would read only up to it.
extern const base::Error ErrPasswordNUL;

// A fresh "$2b$10$..." hash of `password` with a random salt. Throws
// ErrPasswordTooLong, ErrPasswordNUL, or an Error beginning "bcrypt: " when
// the library fails.
std::string HashPassword(std::string_view password);

// True when `password` matches the bcrypt hash `hash`. Runs exactly one
// bcrypt computation whatever the inputs (an over-long password or one with
// a NUL byte is hashed as well and then refused), so the time taken does not
// tell a caller which check failed. A malformed hash never matches.
[[nodiscard]] bool PasswordMatches(std::string_view password, const std::string& hash);

// How many bcrypt computations (hashes and comparisons) this process has
// run. For tests, which show with it that a path pays exactly one.
std::int64_t BcryptRunsForTest();

// A well-formed "$2a$10$" hash of a random password that was thrown away:
// compared against when an address matches no account, so a failed login
// costs one bcrypt comparison either way.
extern const std::string kDummyPasswordHash;

}  // namespace vn::control
