// EnvScrubber: takes a check's secret environment values back out of what
// an agent wrote about a run, in every encoding an agent may echo them in
// (raw, JSON-escaped, percent-encoded the ways URLs and forms do), before
// anything of the result is stored.
//
//   std::optional<EnvScrubber> s = EnvScrubber::Make({{"TOKEN", "ab:c d/efgh"}});
//   s->Text("got ab%3Ac%20d%2Fefgh");   // "got [redacted]"
//
// Values shorter than kMinScrubbedBytes are not searched for inside text,
// where they would mangle ordinary words; a text that equals such a value
// (in any of its forms) as a whole is still replaced.
//
// Thread-safety: immutable once made.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vn::server {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::size_t kMinScrubbedBytes = 4;

class EnvScrubber {
 public:
  // A scrubber for the env's values (its names never matter); nullopt when
  // no value is non-empty.
  static std::optional<EnvScrubber> Make(const std::map<std::string, std::string>& env);

  // `text` with every occurrence of a form replaced by "[redacted]": at each
  // position the longest form that begins there wins, the scan goes on right
  // after it, and the replacement is never scanned again.
  std::string Text(std::string_view text) const;
  // A copy of `v` with every string and member name (at any depth) through
  // Text; a scrubbed name that would repeat one already there gets "-2",
  // "-3", ... added. Numbers, booleans and null unchanged.
  base::JsonValue Value(const base::JsonValue& v) const;
  // The member or attribute names `names` through Text, in order. A name
  // that stays keeps it; a scrubbed one that would repeat a name that stays
  // or an earlier scrubbed one gets the first free "-2", "-3", ... added, so
  // the result holds no name twice unless `names` did.
  std::vector<std::string> Names(const std::vector<std::string_view>& names) const;

  // The forms searched for, longest first (for tests).
  const std::vector<std::string>& Forms() const { return forms_; }

 private:
  EnvScrubber() = default;
  std::vector<std::string> forms_;  // longest first, each once
  // Indexes into forms_ by first byte, longest first.
  std::array<std::vector<std::size_t>, 256> by_first_;
  // The forms of values too short to search for: replaced only as a whole.
  std::set<std::string, std::less<>> whole_;
};

// The forms of `v`, in order: itself, JSON-escaped plain and HTML-safe,
// component-, form- and path-segment-encoded, with the query and path
// sets escaped, JSON as stored, and every byte percent-encoded in upper-
// and lower-case hex. Empty forms are left out; duplicates may remain.
std::vector<std::string> envValueForms(std::string_view v);

}  // namespace vn::server
