// The rule a zone follows after the last change its zone file lists: the
// POSIX TZ string at the end of a version 2 or later TZif file (RFC 8536),
// such as "CET-1CEST,M3.5.0,M10.5.0/3". Zone files list their changes only
// up to a fixed year (2037 for Debian's); every later offset comes from this
// rule.
//
//   std::optional<std::string> text = tzifFooter(file_bytes);  // "CET-1CEST,M3.5.0,M10.5.0/3"
//   std::optional<PosixZoneRule> rule = PosixZoneRule::Parse(*text);
//   int64_t offset = rule->OffsetAt(2145916800);  // 3600: Berlin, 2038-01-01
//
// Thread-safety: a PosixZoneRule is an immutable value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn::config::internal {

class PosixZoneRule {
 public:
  // Reads a TZ string in the form RFC 8536 allows: a standard time name and
  // offset, optionally a daylight-saving name, offset (one hour ahead of
  // standard time by default) and the two change rules (Jn, n or Mm.w.d,
  // each with an optional time from -167 to 167 hours, 02:00 by default).
  // nullopt for anything else, and for a daylight-saving name without
  // rules, whose meaning POSIX leaves open.
  static std::optional<PosixZoneRule> Parse(std::string_view text);

  // The offset from UTC in seconds (east positive) at Unix second `t`.
  std::int64_t OffsetAt(std::int64_t t) const;

  // False when the rule is one fixed offset.
  bool HasDaylightSaving() const { return has_dst_; }

  // How a change's day is written.
  struct Date {
    enum class Kind {
      kJulian,    // Jn: day n from 1 to 365 of the year, February 29 never counted
      kZeroDay,   // n: day n from 0 to 365 of the year, February 29 counted
      kMonthDay,  // Mm.w.d: weekday d (0 Sunday) of week w (5 the last) of month m
    };
    Kind kind = Kind::kMonthDay;
    int month = 0, week = 0, weekday = 0;  // kMonthDay
    int day = 0;                           // kJulian and kZeroDay
    std::int64_t time = 7200;              // seconds after local midnight of that day
  };

 private:
  // The Unix second of the change `d` in `year`, its local time read at
  // `offset` (the offset in force before that change).
  static std::int64_t ChangeAt(const Date& d, std::int64_t year, std::int64_t offset);

  std::int64_t std_offset_ = 0;  // east positive
  std::int64_t dst_offset_ = 0;
  bool has_dst_ = false;
  Date dst_start_;
  Date dst_end_;
};

// The TZ string at the end of TZif file contents `bytes`: the text between
// the last two newlines of a version 2 or later file. nullopt for a version
// 1 file, one that is not TZif, or one with an empty footer.
std::optional<std::string> tzifFooter(std::string_view bytes);

}  // namespace vn::config::internal
