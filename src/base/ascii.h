// ASCII case: lower- and upper-casing and case-blind comparison of the ASCII
// letters only, for protocol words (header names, URL schemes, cron names,
// hostnames). Other bytes, UTF-8 included, pass through unchanged; text a
// person reads is cased with LowerCase in base/unicode.h instead.
//
//   base::EqualFoldASCII("Content-Type", "content-type");   // true
//   base::LowerASCII("HTTPS");                               // "https"
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vn::base {

// `c` lower-cased when it is an ASCII capital, else `c`.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `c` upper-cased when it is an ASCII small letter, else `c`.
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with its ASCII capitals lower-cased.
std::string LowerASCII(std::string_view s);

// `s` with its ASCII small letters upper-cased.
std::string UpperASCII(std::string_view s);

// True when `a` and `b` are equal with ASCII letters compared regardless of
// case; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace vn::base
