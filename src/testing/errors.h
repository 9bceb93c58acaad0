// Matchers and helpers for tests of code that throws vn::base::Error.
//
//   EXPECT_THROW_IS(store.Get("x"), store::ErrNotFound);
//   EXPECT_THROW_MSG(Parse("bad"), "invalid URL syntax");
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

// Fails unless `stmt` throws a vn::base::Error for which Is(sentinel) holds.
#define EXPECT_THROW_IS(stmt, sentinel)                                              \
  do {                                                                               \
    try {                                                                            \
      stmt;                                                                          \
      ADD_FAILURE() << #stmt " did not throw";                                       \
    } catch (const ::vn::base::Error& vn_err_) {                                     \
      EXPECT_TRUE(vn_err_.Is(sentinel)) << "error was: " << vn_err_.what();          \
    }                                                                                \
  } while (0)

// Fails unless `stmt` throws a vn::base::Error whose text equals `text`.
#define EXPECT_THROW_MSG(stmt, text)                        \
  do {                                                      \
    try {                                                   \
      stmt;                                                 \
      ADD_FAILURE() << #stmt " did not throw";              \
    } catch (const ::vn::base::Error& vn_err_) {            \
      EXPECT_EQ(std::string(vn_err_.what()), std::string(text)); \
    }                                                       \
  } while (0)

namespace vn::testing {

// Runs `fn` and returns the text of the vn::base::Error it throws, or
// "<no error>".
template <class Fn>
std::string ErrorText(Fn&& fn) {
  try {
    fn();
  } catch (const ::vn::base::Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace vn::testing
