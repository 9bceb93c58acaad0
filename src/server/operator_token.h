// The operator credential's form, checked once at start-up.
//
//   ValidateOperatorToken(flag_value);  // throws on "abc"
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace vn::server {

// The prefix every operator token carries.
inline constexpr std::string_view kOperatorTokenPrefix = "vno_";
// The shortest operator token accepted, prefix included.
inline constexpr std::size_t kOperatorTokenMinLength = 32;

// Throws base::Error "operator token must start with \"vno_\"" or "operator
// token must be at least 32 characters" when `token` has the wrong form.
void ValidateOperatorToken(std::string_view token);

}  // namespace vn::server
