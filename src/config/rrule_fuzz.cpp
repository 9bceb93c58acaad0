// Fuzz target for recurrence parsing and expansion: the input is a rule text
// and, after its first newline, an excluded date, for a window at a fixed
// start in Berlin. Built as a libFuzzer target with clang (VN_LIBFUZZER=ON)
// and, always, linked into the fixed-count driver that CTest runs
// (rrule_fuzz_driver.cpp).
//
// Beyond "no crash, no hang" it checks these properties:
//   - every refusal is a WindowFieldError;
//   - occurrences are each as long as the window, never more than asked
//     for, and only errRecurrenceSpin fails a walk;
//   - Between answers only occurrences that overlap its range, and the same
//     ones Next finds there.
// Each input is read twice: as the rule text itself, and as choices that
// build a well-formed rule, so that most inputs reach expansion.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "config/recurrence.h"
#include "testing/fuzz_driver.h"

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

[[noreturn]] void Fail(const char* what, const std::string& input) { vn::testing::FuzzFailure("rrule_fuzz", what, input); }

void CheckWalk(const vn::config::Expansion& e, std::int64_t length, int limit, const std::string& input) {
  if (e.error && !e.error->Is(vn::config::errRecurrenceSpin)) Fail("walk failed with another error", input);
  if (limit > 0 && e.occurrences.size() > static_cast<std::size_t>(limit)) Fail("more occurrences than asked", input);
  // Starts come in the rule's order; in a skipped hour a moved start may
  // coincide with a later one, so their order is not checked here.
  for (const auto& o : e.occurrences) {
    if (o.end - o.start != length) Fail("occurrence has the wrong length", input);
  }
}

// Parses and expands one window, checking the properties above.
void Run(const vn::config::RecurrenceInput& in, const std::string& input) {
  std::optional<vn::config::Recurrence> r;
  try {
    r = vn::config::ParseRecurrence(in);
  } catch (const vn::base::Error& e) {
    if (e.As<vn::config::WindowFieldError>() == nullptr) Fail("refusal is not a field error", input);
    return;
  }
  // Offsets at the starts used below do not change within 90 minutes.
  const std::int64_t length = in.duration_minutes > 0 ? in.duration_minutes * 60 : 90 * 60;
  sys_seconds start = vn::config::resolveWall(r->start(), r->zone());
  vn::config::Expansion next = r->Next(start - seconds{1}, 5);
  CheckWalk(next, length, 5, input);

  sys_seconds from = start + std::chrono::hours{24 * 20};
  sys_seconds to = from + std::chrono::hours{24 * 3};
  vn::config::Expansion between = r->Between(from, to, 0);
  CheckWalk(between, length, 0, input);
  for (const auto& o : between.occurrences) {
    if (!(o.start < to.time_since_epoch().count() && o.end > from.time_since_epoch().count())) {
      Fail("Between answered an occurrence outside its range", input);
    }
  }
  if (!between.error && !between.occurrences.empty()) {
    vn::config::Expansion again = r->Next(from - seconds{1}, static_cast<int>(between.occurrences.size()));
    if (!again.error && again.occurrences != between.occurrences) Fail("Next and Between disagree", input);
  }
}

// A rule text built from the input's bytes, so most inputs reach expansion:
// a frequency, then parts chosen and valued byte by byte.
std::string Generated(const std::string& input, std::size_t& at) {
  auto byte = [&]() -> unsigned { return at < input.size() ? static_cast<unsigned char>(input[at++]) : 0u; };
  static const char* kFreq[] = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY"};
  static const char* kDay[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::string parts[13];
  unsigned f = byte() % 16;
  std::string text = std::string("FREQ=") + kFreq[f < 5 ? f : f == 15 ? 5 : 3];
  auto add = [&](std::string& p, const std::string& v) { p += (p.empty() ? "" : ",") + v; };
  auto sign = [&](unsigned v, unsigned range) {
    int n = static_cast<int>(1 + (v >> 1) % range);
    return std::to_string(v & 1 ? -n : n);
  };
  for (int i = 0; i < 6 && at < input.size(); ++i) {
    unsigned kind = byte() % 13;
    unsigned v = byte() | (byte() << 8);
    switch (kind) {
      case 0: parts[0] = std::to_string(1 + v % 20); break;                // COUNT
      case 1: parts[1] = std::to_string(1 + v % 30); break;                // INTERVAL
      case 2: add(parts[2], std::to_string(1 + v % 12)); break;            // BYMONTH
      case 3: add(parts[3], sign(v, 53)); break;                           // BYWEEKNO
      case 4: add(parts[4], sign(v, 366)); break;                          // BYYEARDAY
      case 5: add(parts[5], sign(v, 31)); break;                           // BYMONTHDAY
      case 6: add(parts[6], (v & 8 ? sign(v >> 4, 5) : "") + kDay[v % 7]); break;  // BYDAY
      case 7: add(parts[7], std::to_string(v % 24)); break;                // BYHOUR
      case 8: add(parts[8], std::to_string(v % 60)); break;                // BYMINUTE
      case 9: add(parts[9], std::to_string(v % 60)); break;                // BYSECOND
      case 10: add(parts[10], sign(v, 10)); break;                         // BYSETPOS
      case 11: parts[11] = kDay[v % 7]; break;                             // WKST
      default: {                                                           // UNTIL, three forms
        std::string date = std::to_string(20260401 + (v % 9) * 100 + (v >> 4) % 28);
        parts[12] = v & 1 ? date : date + "T023000" + (v & 2 ? "Z" : "");
      }
    }
  }
  static const char* kName[] = {"COUNT", "INTERVAL", "BYMONTH", "BYWEEKNO", "BYYEARDAY", "BYMONTHDAY", "BYDAY",
                                "BYHOUR", "BYMINUTE", "BYSECOND", "BYSETPOS", "WKST", "UNTIL"};
  for (int i = 0; i < 13; ++i) {
    if (!parts[i].empty()) text += std::string(";") + kName[i] + "=" + parts[i];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  // The input as the rule text, an exdate after its first newline.
  vn::config::RecurrenceInput raw;
  raw.timezone = "Europe/Berlin";
  raw.starts_at = "2026-03-27T02:30";
  raw.duration_minutes = 90;
  std::size_t nl = input.find('\n');
  raw.rrule = input.substr(0, nl);
  if (nl != std::string::npos) raw.exdates.push_back(input.substr(nl + 1));
  if (vn::base::TrimSpace(raw.rrule).empty()) {  // a one-off window
    raw.duration_minutes = 0;
    raw.ends_at = "2026-03-27T04:00";
  }
  Run(raw, input);

  // A rule built from the bytes, in a zone and from a start they choose,
  // with an exdate at one of its first occurrences.
  std::size_t at = 0;
  static const char* kZone[] = {"Europe/Berlin", "America/New_York", "UTC", "Australia/Lord_Howe"};
  static const char* kStart[] = {"2026-03-27T02:30", "2026-03-08T02:30", "2026-01-31T23:00", "2024-02-29T00:00"};
  vn::config::RecurrenceInput gen;
  unsigned choice = at < input.size() ? static_cast<unsigned char>(input[at++]) : 0u;
  gen.timezone = kZone[choice % 4];
  gen.starts_at = kStart[(choice >> 2) % 4];
  gen.duration_minutes = 1 + (choice >> 4);
  gen.rrule = Generated(input, at);
  Run(gen, input + "\n(generated: " + gen.rrule + ")");
  return 0;
}
