// UTF-8 helpers shared by the JSON reader and writer, the validator's length
// rules, quoting and role-name folding.
//
//   std::size_t n = ValidUTF8Prefix("\xE2\x82\xAC!");   // 3
//   std::optional<std::u32string> cps = DecodeUTF8(name);  // nullopt: invalid
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vn::base {

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The length (1 to 4) of the valid UTF-8 sequence that starts `s`, or 0 when
// `s` is empty or does not start with one (overlong forms, surrogates and
// code points past U+10FFFF are invalid).
std::size_t ValidUTF8Prefix(std::string_view s);

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendRune(std::string& out, char32_t cp);

// The number of characters in `s`: each valid sequence counts once, each
// byte of an invalid one once (as U+FFFD would).
std::size_t RuneCount(std::string_view s);

// The code points of `text`, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> DecodeUTF8(std::string_view text);

}  // namespace vn::base
