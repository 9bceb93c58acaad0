/*
 * Exercises HashPassword and PasswordMatches: output prefix and length, fresh salts, acceptance of
 * a fixed "$2a$" hash, refusal of over-long or NUL-holding passwords, and a dummy hash that
 * matches nothing.
 */
#include "control/bcrypt.h"

#include <gtest/gtest.h>

#include "testing/errors.h"

namespace vn::control {
namespace {

TEST(Bcrypt, HashesAtCost10AndVerifies) {
  std::string h = HashPassword("correct horse battery staple");
  EXPECT_EQ(h.rfind("$2b$10$", 0), 0u) << h;
  // A bcrypt hash is the 7-character "$2b$10$" prefix, 22 characters of salt and 31 of digest, 60
  // in all.
  EXPECT_EQ(h.size(), 60u);
  EXPECT_TRUE(PasswordMatches("correct horse battery staple", h));
  EXPECT_FALSE(PasswordMatches("correct horse battery stapler", h));
  // Two hashes of the same password differ only through their random salts.
  EXPECT_NE(HashPassword("correct horse battery staple"), h) << "salts must differ";
}

TEST(Bcrypt, ReadsThe2aVariant) {
  const std::string h2a = "$2a$10$xxaPd6F70Thyae31RzAX8u2KE6t6Kobn8y.dn74b94dIBC1p0UVRS";
  EXPECT_TRUE(PasswordMatches("correct horse battery staple", h2a));
  EXPECT_FALSE(PasswordMatches("Correct horse battery staple", h2a));
}

TEST(Bcrypt, LengthLimitAndNulByte) {
  // 72 bytes is the longest password HashPassword accepts.
  std::string max(72, 'p');
  std::string h = HashPassword(max);
  EXPECT_TRUE(PasswordMatches(max, h));
  // bcrypt itself reads only 72 bytes; a longer password must not pass as
  // its prefix.
  EXPECT_FALSE(PasswordMatches(max + "x", h));
  EXPECT_THROW_MSG(HashPassword(max + "x"), "bcrypt: password length exceeds 72 bytes");
  EXPECT_THROW_IS(HashPassword(std::string(100, 'p')), ErrPasswordTooLong);

  // Built with an explicit length so the embedded NUL is kept instead of ending the literal.
  std::string nul("pass\0word", 9);
  EXPECT_THROW_MSG(HashPassword(nul), "bcrypt: password contains a NUL byte");
  std::string hp = HashPassword("pass");
  // Without the NUL refusal, "pass\0word" would reach crypt_r as "pass" and match this hash.
  EXPECT_FALSE(PasswordMatches(nul, hp));
}

TEST(Bcrypt, DummyHashIsWellFormedAndMatchesNothing) {
  EXPECT_EQ(kDummyPasswordHash.size(), 60u);
  EXPECT_EQ(kDummyPasswordHash.rfind("$2a$10$", 0), 0u);
  EXPECT_FALSE(PasswordMatches("", kDummyPasswordHash));
  EXPECT_FALSE(PasswordMatches("password", kDummyPasswordHash));
  // A malformed hash makes crypt_r fail, which yields false rather than an exception.
  EXPECT_FALSE(PasswordMatches("x", "not a hash"));
}

}  // namespace
}  // namespace vn::control
