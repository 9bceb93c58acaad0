/*
 * Standard and URL-safe Base64 encoding, strict padded Base64 decoding, percent-decoding, HTML
 * escaping, and decoding of one HTML character reference at the start of a string. The functions
 * work on bytes with no shared state. The decoders report malformed input by returning nullopt, or
 * 0 for the reference decoder, rather than by throwing. Hex digits are read with HexDigitValue.
 */
#include "base/encoding.h"

#include <cstdint>

#include "base/hex.h"

namespace vn::base {
namespace {

// A character's index is its 6-bit value, and Base64Digit is the inverse mapping.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The cast through uint8_t keeps bytes at or above 0x80 from sign-extending into the high bits of
// the packed group.
std::uint32_t Byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

// Each 3 bytes pack big-endian into 24 bits, which are read as four 6-bit digits from the top. The
// reserve size is the padded length: 4 input bytes give (4+2)/3*4 = 8 characters. A 1-byte tail
// gives two digits plus "==", and a 2-byte tail gives three digits plus "=".
void AppendBase64(std::string& out, std::string_view in) {
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (Byte(in, i) << 16) | (Byte(in, i + 1) << 8) | Byte(in, i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = Byte(in, i) << 16;
    if (rest == 2) n |= Byte(in, i + 1) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

// Padding is stripped and '+' and '/' are swapped for '-' and '_', so the output contains no '='.
std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The length must be a multiple of 4, and '=' may appear only in the last group's final two
// places. A digit after a '=' is rejected. pad counts the '=' characters, so a group with one '='
// yields 2 bytes and a group with two yields 1.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int d = 0;
      if (c == '=') {
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        d = Base64Digit(c);
        if (d < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two characters after it. For "%4", i+2 = 2 >= size 2, so a truncated escape is
      // rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendHTMLEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Both quote characters become numeric references, so the output can sit inside either kind
      // of quoted attribute.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Returns the number of bytes consumed, where 0 means s does not start with a complete reference;
// cp is written only on success. For "&#x41;", j moves past "&#x" and two digits to the ';', so
// the result is 6. A named reference must match including its ';', so "&amp" alone gives 0.
std::size_t DecodeHTMLReference(std::string_view s, char32_t& cp) {
  struct Named {
    std::string_view name;
    char32_t cp;
  };
  static constexpr Named kNamed[] = {{"amp;", '&'},    {"lt;", '<'},     {"gt;", '>'},   {"quot;", '"'},
                                     {"apos;", '\''},  {"nbsp;", 0xA0},  {"copy;", 0xA9}, {"reg;", 0xAE},
                                     {"mdash;", 0x2014}, {"ndash;", 0x2013}, {"hellip;", 0x2026}};
  if (s.empty() || s[0] != '&') return 0;
  if (s.size() > 1 && s[1] == '#') {
    std::size_t j = 2;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t digits_start = j;
    std::uint32_t v = 0;
    // Capping at 8 digits keeps v within uint32 for both bases before the range check.
    while (j < s.size() && j - digits_start < 8) {
      const char c = s[j];
      const int d = hex ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) break;
      v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++j;
    }
    if (j == digits_start || j >= s.size() || s[j] != ';') return 0;
    // Zero, surrogates and values above 0x10FFFF still consume the reference but yield U+FFFD.
    const bool valid = v != 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
    cp = valid ? static_cast<char32_t>(v) : char32_t{0xFFFD};
    return j + 1;
  }
  for (const Named& n : kNamed) {
    if (s.substr(1, n.name.size()) == n.name) {
      cp = n.cp;
      return n.name.size() + 1;
    }
  }
  return 0;
}

}  // namespace vn::base
