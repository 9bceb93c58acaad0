// ASCII text helpers shared by this module's parsers.
#pragma once

#include <string>
#include <string_view>

namespace vn::config::internal {

// Equal when ASCII letters are compared without regard to case (cron names
// such as "MON", float words such as "Infinity"); other bytes must match.
inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `s` with ASCII letters in capitals; other bytes as they are (recurrence
// rule part names and FREQ values).
inline std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace vn::config::internal
