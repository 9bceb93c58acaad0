// The cron fuzz target's corpus, run by the shared deterministic driver
// (testing/fuzz_driver.h) under CTest:
//
//   cron_fuzz --inputs 100000 --seed 1
//
// Seeds are expressions of every shape the parser knows; the tokens are
// what hostile ones are made of (huge numbers and steps, names, separators,
// white space of other scripts).
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    "0 9 * * mon-fri", "*/15 * * * *", "5/20 * * * *", "30 2 * * *", "0 0 29 2 *",
    "0 0 */10 * mon", "0 0 1,11,21,31 * mon", "0 0 * * 0-7", "0-59/7 1-23/3 1-31/2 jan-dec/5 sun-sat/2",
    "0 0 31 4 mon", "59 23 31 12 7",
};

const std::vector<std::string> kTokens = {
    "*", "/", "-", ",", " ", "\t", "\xc2\xa0", "\xe3\x80\x80", "0", "7", "59", "60", "99999999999999999999",
    "-1", "+1", "*/0", "*/8", "jan", "FEB", "sun", "mon", "\"", "\\", "\xff",
};

}  // namespace

int main(int argc, char** argv) {
  return vn::testing::RunFuzzDriver(argc, argv, "cron_fuzz", {.seeds = kSeeds, .tokens = kTokens, .size_limit = 128},
                                    LLVMFuzzerTestOneInput);
}
