// Whole-text integer parsing: the one way the daemon reads an integer out of
// a header, a path value, a stored column or a protocol field.
//
//   base::ParseInteger<std::int64_t>("-42");           // -42
//   base::ParseInteger<std::uint16_t>("70000");        // nullopt: out of range
//   base::ParseInteger<std::size_t>("1f", 16);         // 31
//
// Thread-safety: pure functions.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace vn::base {

// `text` read as an integer of type T in base `radix` (2 to 36; letters in
// either case above 9), when the whole of `text` is one: digits, after a
// leading "-" for a signed T. Empty text, a "+", blanks, a base prefix
// ("0x"), anything after the digits, or a value outside T's range answer
// nullopt.
template <class T>
std::optional<T> ParseInteger(std::string_view text, int radix = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "ParseInteger reads integer types");
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, radix);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace vn::base
