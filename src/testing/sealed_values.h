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

#include "base/encoding.h"

namespace vn::testing {

inline std::string ZeroBase64(std::size_t n) { return base::Base64Encode(std::string(n, '\0')); }

}  // namespace vn::testing
