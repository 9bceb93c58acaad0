/*
 * Converts between bytes and lowercase hex text: HexEncode writes two digits per byte from a
 * sixteen-character table, and HexDecode reads digit pairs through HexDigitValue, refusing the
 * whole input on an odd length or any non-digit.
 */
#include "base/hex.h"

namespace vn::base {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first, so the byte 0xab gives 'a' then 'b'.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The pair "aB" gives hi 10 and lo 11, so the byte 0xab.
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace vn::base
