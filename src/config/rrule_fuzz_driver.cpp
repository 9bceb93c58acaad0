// The recurrence fuzz target's corpus, run by the shared deterministic driver
// (testing/fuzz_driver.h) under CTest:
//
//   rrule_fuzz --inputs 20000 --seed 1
//
// Seeds are rule texts (some with an excluded date after a newline); the
// tokens are what hostile rules are made of: every part name, extreme
// positions and counts, the three UNTIL forms, parts this system refuses.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    "FREQ=DAILY",
    "FREQ=DAILY;COUNT=3\n2026-03-28T02:30",
    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;WKST=SU;INTERVAL=2",
    "FREQ=MONTHLY;BYDAY=-1FR;BYSETPOS=1;UNTIL=20270101",
    "FREQ=YEARLY;BYWEEKNO=20,-1;BYDAY=MO;BYMONTH=5",
    "FREQ=HOURLY;INTERVAL=5;BYHOUR=2,3;BYMINUTE=0,30;UNTIL=20260410T000000Z",
    "FREQ=YEARLY;BYYEARDAY=1,-1,100;BYSECOND=59",
    "FREQ=DAILY;UNTIL=20260420T023000\n2026-03-29T03:30",
    "FREQ=MONTHLY;BYMONTHDAY=31,-31;COUNT=10",
    "",
};

const std::vector<std::string> kTokens = {
    "FREQ=", "SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY", ";", "=", ",", "RRULE:",
    "COUNT=", "INTERVAL=", "UNTIL=", "WKST=", "BYMONTH=", "BYWEEKNO=", "BYYEARDAY=", "BYMONTHDAY=", "BYDAY=",
    "BYHOUR=", "BYMINUTE=", "BYSECOND=", "BYSETPOS=", "TZID=", "DTSTART=", "RSCALE=", "SKIP=", "MO", "SU", "-1FR",
    "+53SU", "53", "-53", "366", "-366", "31", "-31", "0", "23", "59", "60", "2L", "32767", "2147483647",
    "99999999999", "20260101", "20260329T023000", "20261025T023000Z", "99991231", "00000101", "\n",
    "\n2026-03-29T02:30", "\n2026-10-25T02:30", " ", "\t", "\xff", "\xc3\xa9",
};

}  // namespace

int main(int argc, char** argv) {
  return vn::testing::RunFuzzDriver(argc, argv, "rrule_fuzz", {.seeds = kSeeds, .tokens = kTokens, .size_limit = 512},
                                    LLVMFuzzerTestOneInput);
}
