#include "config/check_format.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/duration.h"
#include "base/format.h"
#include "base/json.h"
#include "config/check_format_internal.h"
#include "config/rule.h"

namespace vn::config {
namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const internal::PrintRange* end = internal::kPrintRanges + internal::kPrintRangeCount;
  const internal::PrintRange* it =
      std::upper_bound(internal::kPrintRanges, end, r, [](char32_t v, const internal::PrintRange& pr) { return v < pr.lo; });
  if (it == internal::kPrintRanges) return false;
  --it;
  return r <= it->hi;
}

}  // namespace

std::string quoteText(std::string_view s) { return base::Quote(s, isPrint); }

std::string quoteName(std::string_view s) { return quoteText(s.substr(0, std::min(s.size(), kQuotedNameBytes))); }

std::string cutText(std::string_view s, std::size_t max_bytes) {
  return std::string(s.substr(0, std::min(s.size(), max_bytes)));
}

std::string durationText(Duration d) { return base::FormatDuration(d); }

std::optional<Duration> parseDurationText(std::string_view text) {
  try {
    return base::ParseDuration(text);
  } catch (const base::DurationError&) {
    // Not duration syntax: an answer, not a failure.
    return std::nullopt;
  }
}

std::optional<double> numberValue(const base::JsonValue& v) {
  if (v.kind() != base::JsonValue::Kind::kNumber) return std::nullopt;
  std::string_view lit = v.Text();
  if (std::optional<double> d = parseFloat(lit)) return d;
  // JSON number syntax always reads, so only a magnitude past the largest
  // double is left.
  return !lit.empty() && lit.front() == '-' ? -std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::infinity();
}

}  // namespace vn::config
