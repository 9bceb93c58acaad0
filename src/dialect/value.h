// Value: one SQL argument or one column value of a result row, on either
// engine: NULL, a 64-bit integer, a double, a text or a blob.
//
//   db.Exec("UPDATE rules SET enabled = ?, name = ? WHERE id = ?", {true, name, std::nullopt});
//
// Arguments convert implicitly: integers (bool becomes 1 or 0, because flags
// are stored as integers on both engines), double, text (const char*,
// std::string, std::string_view), Bytes for a blob, std::nullopt for NULL and
// std::optional<T> for "NULL when empty".
//
// Thread-safety: a Value is a plain value; distinct objects may be used from
// distinct threads.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vn::dialect {

// The bytes of a blob.
using Bytes = std::vector<std::uint8_t>;

class Value {
 public:
  enum class Type {
    kNull,
    kInt,     // int64_t
    kDouble,  // double
    kText,    // std::string, UTF-8 as stored
    kBlob,    // Bytes
  };

  // NULL.
  Value() = default;
  Value(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)

  // Flags travel as integers: true is 1, false is 0.
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}  // NOLINT

  // Any integer type except bool and the character types. An unsigned value
  // above INT64_MAX is a programming error.
  template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
             !std::same_as<T, wchar_t>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {  // NOLINT
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      assert(n <= static_cast<T>(std::numeric_limits<std::int64_t>::max()));
    }
  }

  Value(double d) : v_(d) {}  // NOLINT

  // Text. A null `const char*` is NULL.
  Value(const char* s) {  // NOLINT
    if (s != nullptr) v_ = std::string(s);
  }
  Value(std::string s) : v_(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}      // NOLINT

  // A blob.
  Value(Bytes b) : v_(std::move(b)) {}  // NOLINT

  // NULL when empty, else the contained value.
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT
    if (o.has_value()) *this = Value(*o);
  }

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool IsNull() const noexcept { return type() == Type::kNull; }

  // The stored alternative; the caller checks type() first (asserted).
  std::int64_t int_value() const { return std::get<std::int64_t>(v_); }
  double double_value() const { return std::get<double>(v_); }
  const std::string& text_value() const { return std::get<std::string>(v_); }
  const Bytes& blob_value() const { return std::get<Bytes>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // The alternative order matches Type.
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> v_;
};

}  // namespace vn::dialect
