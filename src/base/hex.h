// Hexadecimal text for binary data (tokens, digests, signatures).
//
//   vn::base::HexEncode("\x01\xab");      // "01ab"
//   vn::base::HexDecode("01AB");          // "\x01\xab"
//   vn::base::HexDecode("0g");            // std::nullopt
//   vn::base::HexDigitValue('F');         // 15
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vn::base {

// The value of one hex digit, upper- or lowercase; -1 for any other
// character.
int HexDigitValue(char c);

// Two lowercase hex digits per byte of `bytes`.
std::string HexEncode(std::string_view bytes);

// The bytes that `hex` spells, reading upper- and lowercase digits alike.
// std::nullopt when `hex` has an odd length or a character that is not a hex
// digit. The empty text decodes to the empty string.
[[nodiscard]] std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace vn::base
