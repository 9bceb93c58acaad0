#include "base/duration.h"

#include <cstdint>
#include <utility>

#include "base/format.h"

namespace vn::base {
namespace {

// The magnitude of the most negative Duration; positive results must stay
// one below it.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

DurationError Invalid(std::string_view input) {
  return DurationError(fmt::format("time: invalid duration {}", Quote(input)), std::string(input));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits of `s` into `*value`. False on overflow past
// kMaxMagnitude.
bool LeadingInt(std::string_view& s, std::uint64_t* value) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  *value = x;
  return true;
}

// Consumes leading digits of a fraction. Digits past what fits are consumed
// but ignored: they are far below a nanosecond for any unit.
void LeadingFraction(std::string_view& s, std::uint64_t* value, double* scale) {
  std::uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *value = x;
  *scale = sc;
}

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t UnitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  return 0;
}

// Writes the decimal fraction of v / 10^prec backwards ending at `end`,
// without trailing zeros and without the dot when the fraction is zero.
// Returns the new start and stores v / 10^prec in `*v`.
char* FormatFraction(char* end, std::uint64_t* v, int prec) {
  char* w = end;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(*v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* FormatInt(char* end, std::uint64_t v) {
  char* w = end;
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

DurationError::DurationError(std::string message, std::string input)
    : Error(std::move(message), nullptr), input_(std::move(input)) {}

Duration ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) throw Invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) throw Invalid(text);

    const std::size_t before_int = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, &v)) throw Invalid(text);
    const bool has_int = s.size() != before_int;

    std::uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      LeadingFraction(s, &frac, &scale);
      has_frac = s.size() != before_frac;
    }
    if (!has_int && !has_frac) throw Invalid(text);  // "." alone

    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      throw DurationError(fmt::format("time: missing unit in duration {}", Quote(text)), std::string(text));
    }
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const std::uint64_t unit = UnitNanos(unit_name);
    if (unit == 0) {
      throw DurationError(fmt::format("time: unknown unit {} in duration {}", Quote(unit_name), Quote(text)),
                          std::string(text));
    }

    if (v > kMaxMagnitude / unit) throw Invalid(text);
    v *= unit;
    if (frac > 0) {
      // Floating point keeps the fraction exact enough: its error is far
      // below one nanosecond for every unit up to hours.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) throw Invalid(text);
    }
    total += v;
    if (total > kMaxMagnitude) throw Invalid(text);
  }
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));  // wraps exactly for 2^63
  if (total > kMaxMagnitude - 1) throw Invalid(text);
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  // Unsigned negation also covers the most negative value.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 micro sign, UTF-8 C2 B5
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, &u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFraction(w, &u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace vn::base
