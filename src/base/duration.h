// Durations as the command line, the environment and log lines write them:
// decimal numbers each followed by a unit, such as "500ms", "30s", "1h30m".
//
//   vn::base::Duration d = vn::base::ParseDuration("1h30m");   // 5400s
//   vn::base::FormatDuration(d);                              // "1h30m0s"
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::base {

// A signed span of time in nanoseconds (about ±292 years).
using Duration = std::chrono::nanoseconds;

// The failure of ParseDuration. Its text is one of
//   time: invalid duration "<input>"
//   time: missing unit in duration "<input>"
//   time: unknown unit "<unit>" in duration "<input>"
// with the input and unit quoted by Quote.
class DurationError : public Error {
 public:
  DurationError(std::string message, std::string input);
  // The whole text that failed to parse.
  const std::string& Input() const noexcept { return input_; }
  VN_ERROR_CLONE(DurationError)

 private:
  std::string input_;
};

// Parses an optional sign ("+" or "-") followed by one or more decimal
// numbers, each with an optional fraction and a unit: ns, us, µs (U+00B5),
// μs (U+03BC), ms, s, m, h. "0" alone (with or without sign) is zero; a
// number without a unit otherwise is an error. Fractions finer than a
// nanosecond are truncated.
// Throws DurationError for empty input, bad syntax, a missing or unknown
// unit, or a total outside the range of Duration.
Duration ParseDuration(std::string_view text);

// The shortest exact text for `d` in the form ParseDuration reads: "0s" for
// zero; below one second a single unit, ns, µs (U+00B5) or ms, with a
// fraction as needed ("1.5ms"); otherwise hours, minutes and seconds with
// leading zero units omitted ("1h0m0s", "1m30s", "2.5s"). Fractions carry no
// trailing zeros. Negative values start with "-".
std::string FormatDuration(Duration d);

}  // namespace vn::base
