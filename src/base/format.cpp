#include "base/format.h"

#include <cstdint>

namespace vn::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Returns its
// length and stores the code point, or returns 0 when the first byte does not
// start a valid, shortest-form sequence of a Unicode scalar value (overlong
// forms, surrogates and values past U+10FFFF are all invalid).
std::size_t DecodeRune(std::string_view s, char32_t* out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // shorter forms would be overlong
    if (b0 == 0xED) hi = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(i);
    // Only the second byte has the narrowed range; the rest are plain
    // continuation bytes.
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  *out = cp;
  return len;
}

bool IsPrintable(char32_t r) {
  if (r < 0x20) return false;
  if (r >= 0x7F && r <= 0x9F) return false;
  return r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

void AppendCodePoint(std::string& out, char32_t r) {
  const int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) { return Quote(s, IsPrintable); }

std::string Quote(std::string_view s, bool (*printable)(char32_t)) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r = 0;
    const std::size_t width = DecodeRune(s, &r);
    if (width == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(r)) {
          out.append(s.substr(0, width));
        } else if (r < 0x20 || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else {
          AppendCodePoint(out, r);
        }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string OctalMode(unsigned mode) {
  mode &= 07777;
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, mode >>= 3) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
  return out;
}

}  // namespace vn::base
