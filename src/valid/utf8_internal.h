// UTF-8 helpers shared by the JSON reader, the JSON writer and the length
// rules of the validator.
//
//   std::size_t n = ValidUTF8Prefix("\xE2\x82\xAC!");   // 3
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "base/utf8.h"

namespace vn::valid::internal {

inline constexpr std::string_view kReplacement = base::kReplacementChar;
using base::AppendRune;
using base::RuneCount;
using base::ValidUTF8Prefix;

}  // namespace vn::valid::internal
