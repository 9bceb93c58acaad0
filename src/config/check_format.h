// Text forms of check-validation messages: quoted names, cut texts and
// durations, and the reading of JSON numbers and duration texts that every
// check-kind validator shares.
//
//   quoteName("x\"y")                 // "\"x\\\"y\"": the %q of messages
//   cutText(compile_error, 200)        // the first 200 bytes
//   durationText(std::chrono::milliseconds{1500})   // "1.5s"
//   std::optional<Duration> d = parseDurationText("2h45m");
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vn::base {
class JsonValue;
}

namespace vn::config {

using Duration = std::chrono::nanoseconds;

// The most bytes of a name that a message quotes.
inline constexpr std::size_t kQuotedNameBytes = 64;

// `s` in double quotes with backslash escapes, safe on one line: `"` and `\`
// escaped; \a \b \f \n \r \t \v for those controls; other bytes below 0x20,
// DEL and bytes that are not valid UTF-8 as \xNN; code points that are not
// letters, marks, numbers, punctuation, symbols or the ASCII space as \uNNNN
// (\UNNNNNNNN past U+FFFF); everything else as it is.
std::string quoteText(std::string_view s);

// quoteText of the first kQuotedNameBytes bytes of `s` (a cut inside a UTF-8
// sequence leaves its bytes escaped as \xNN).
std::string quoteName(std::string_view s);

// The first `max_bytes` bytes of `s` (the whole text when shorter).
std::string cutText(std::string_view s, std::size_t max_bytes);

// A duration as messages print it: "0s"; below one second in the largest of
// ns, µs and ms that fits ("500ms", "1.5ms"); from one second on hours,
// minutes and seconds ("1h0m0s", "1m30s", "2.5s"); negative values with "-".
std::string durationText(Duration d);

// Reads duration syntax: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit among ns, us, µs, ms, s, m and h
// ("300ms", "1.5h", "2h45m"); "0" alone; no spaces. nullopt for anything
// else, including a total beyond about ±292 years.
std::optional<Duration> parseDurationText(std::string_view text);

// A JSON number's value as a double: its literal read in full; a literal too
// large for a double gives an infinity of its sign, one too small the
// nearest double. nullopt when `v` is not a number.
std::optional<double> numberValue(const base::JsonValue& v);

}  // namespace vn::config
