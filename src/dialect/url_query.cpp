// URL query pieces, read and written by hand: Boost.URL 1.81's parameter
// views misread a query that is empty and followed by a fragment ("?#").
#include <string>
#include <vector>

#include "base/encoding.h"
#include "dialect/dialect_internal.h"

namespace vn::dialect::internal {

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
    std::optional<std::string> k = base::PercentDecode(key, true);
    std::optional<std::string> v = base::PercentDecode(value, true);
    piece.valid = k.has_value() && v.has_value() && raw.find(';') == std::string_view::npos;
    if (k) piece.key = std::move(*k);
    if (v) piece.value = std::move(*v);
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
