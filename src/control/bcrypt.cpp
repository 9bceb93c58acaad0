/*
 * Hashes and verifies passwords with bcrypt through libxcrypt's reentrant calls. HashPassword
 * refuses a password over 72 bytes or one holding a NUL byte. It then turns 16 random bytes into a
 * "$2b$" setting at kBcryptCost and runs crypt_r. PasswordMatches hands the stored hash to crypt_r
 * as the setting and applies the same two refusals only after hashing. Both functions add one to a
 * shared atomic counter for every crypt_r call, and tests read that counter.
 */
#include "control/bcrypt.h"

#include <crypt.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/random.h"

namespace vn::control {
namespace {

constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kSaltBytes = 16;

// Relaxed ordering is used because only the running total is ever read; the counter orders no
// other memory access.
std::atomic<std::int64_t> bcrypt_runs{0};

}  // namespace

const base::Error ErrPasswordTooLong = base::Error::Sentinel("bcrypt: password length exceeds 72 bytes");
const base::Error ErrPasswordNUL = base::Error::Sentinel("bcrypt: password contains a NUL byte");

const std::string kDummyPasswordHash = "$2a$10$qoEDXF698zTxd/4ob5jNMuXidzGQKP3X/lngiROa75TTSORUBJoOy";

std::string HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) throw ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) throw ErrPasswordNUL;
  std::string random = base::RandomBytes(kSaltBytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // crypt_gensalt_rn encodes the random bytes into the setting string that crypt_r reads; a null
  // result leaves errno set.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, random.data(), static_cast<int>(random.size()), setting,
                       sizeof setting) == nullptr) {
    throw base::Errorf("bcrypt: make salt: {}", base::ErrnoText(errno));
  }
  // crypt_data is 32 KiB: too large for a worker's stack. Zeroed, as the
  // library requires before first use.
  auto data = std::make_unique<crypt_data>();
  // Copied so that c_str() yields a NUL-terminated string, which a string_view need not end in.
  std::string phrase(password);
  bcrypt_runs.fetch_add(1, std::memory_order_relaxed);
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  // libxcrypt may answer a string starting with '*' instead of null on failure, so both are
  // treated as errors.
  if (out == nullptr || out[0] == '*') throw base::Errorf("bcrypt: hash failed: {}", base::ErrnoText(errno));
  return out;
}

std::int64_t BcryptRunsForTest() { return bcrypt_runs.load(std::memory_order_relaxed); }

bool PasswordMatches(std::string_view password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // Always hash: an over-long or NUL-holding password is refused only after
  // paying the same cost as any other.
  std::string phrase(password.substr(0, kMaxPasswordBytes));
  bcrypt_runs.fetch_add(1, std::memory_order_relaxed);
  const char* out = crypt_r(phrase.c_str(), hash.c_str(), data.get());
  // The '*' test keeps a failure string from ever comparing equal to a stored hash.
  bool equal = out != nullptr && out[0] != '*' && base::ConstantTimeEqual(out, hash);
  // These checks come after hashing: a 73-byte password is cut to 72 for crypt_r and would match
  // the 72-byte prefix's hash, so it is refused here.
  return equal && password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace vn::control
