// URL query pieces, read and written by hand: Boost.URL 1.81's parameter
// views misread a query that is empty and followed by a fragment ("?#").
#include <string>
#include <vector>

#include "dialect/dialect_internal.h"

namespace vn::dialect::internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; false for a '%' without two hex digits.
bool FormDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) return false;
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::vector<QueryPiece> SplitQuery(std::string_view encoded) {
  std::vector<QueryPiece> pieces;
  while (!encoded.empty()) {
    std::size_t amp = encoded.find('&');
    std::string_view raw = encoded.substr(0, amp);
    encoded.remove_prefix(amp == std::string_view::npos ? encoded.size() : amp + 1);
    if (raw.empty()) continue;
    QueryPiece piece;
    piece.raw = raw;
    std::size_t eq = raw.find('=');
    std::string_view key = raw.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : raw.substr(eq + 1);
    bool key_ok = FormDecode(key, piece.key);
    if (!key_ok) piece.key.clear();
    piece.valid = key_ok && FormDecode(value, piece.value) && raw.find(';') == std::string_view::npos;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vn::dialect::internal
