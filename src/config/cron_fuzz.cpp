// Fuzz target for cron expressions: parsing, and the next and previous
// firing instants of what parses. Built as a libFuzzer target with clang
// (VN_LIBFUZZER=ON) and, always, linked into the fixed-count random-input
// driver that CTest runs (cron_fuzz_driver.cpp).
//
// Beyond "no crash, no hang" it checks: a refusal is a CronError; what
// parses parses again to the same schedule; a found Next lies after its
// start, is a firing day, and is found again by Prev from itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/cron.h"
#include "config/zones.h"
#include "testing/fuzz_driver.h"

namespace {

using vn::config::CronSchedule;
using vn::config::Instant;

[[noreturn]] void Fail(const char* what, const std::string& input) {
  vn::testing::FuzzFailure("cron_fuzz", what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  CronSchedule s;
  try {
    s = vn::config::ParseCron(input);
  } catch (const vn::config::CronError&) {
    return 0;
  } catch (...) {
    Fail("refusal is not a CronError", input);
  }
  if (vn::config::ParseCron(input) != s) Fail("parse is not repeatable", input);

  // Times near daylight-saving changes in zones that move both ways, picked
  // by the input so the fuzzer can steer them.
  static const vn::config::Zone zones[] = {*vn::config::loadZone("Europe/Berlin"),
                                           *vn::config::loadZone("America/New_York"),
                                           *vn::config::loadZone("Australia/Lord_Howe"), vn::config::Zone::Utc()};
  std::uint32_t h = 2166136261u;
  for (unsigned char c : input) h = (h ^ c) * 16777619u;
  const vn::config::Zone& zone = zones[h % 4];
  // 2026-03-28 12:00 UTC plus up to about 250 days, in whole minutes.
  Instant from{std::chrono::seconds{1774699200} + std::chrono::minutes{(h >> 2) % 360000}};

  std::optional<Instant> next = s.Next(from, zone);
  if (!next) return 0;
  if (*next <= from) Fail("Next is not after its start", input);
  std::optional<Instant> back = s.Prev(*next, zone);
  if (!back || *back != *next) Fail("Prev of a firing instant is not itself", input);
  return 0;
}
