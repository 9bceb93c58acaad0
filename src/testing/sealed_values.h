// Sealed-looking values for the tests of sealing: the standard padded
// base64 of `n` zero bytes, enough to build a value of a chosen decoded
// length behind a sealed-form prefix.
//
//   std::string short_value = "enc:v1:" + vn::testing::ZeroBase64(11);
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string>

namespace vn::testing {

inline std::string ZeroBase64(std::size_t n) {
  std::string out((n + 2) / 3 * 4, 'A');
  if (n % 3 == 1) out.replace(out.size() - 2, 2, "==");
  if (n % 3 == 2) out.back() = '=';
  return out;
}

}  // namespace vn::testing
