// A deterministic random-input driver for fuzz targets, so every build (GCC
// included) runs them under CTest with the same inputs on every machine,
// however fast:
//
//   int main(int argc, char** argv) {
//     return testing::RunFuzzDriver(argc, argv, "cron_fuzz", kCorpus, LLVMFuzzerTestOneInput);
//   }
//   // CTest: cron_fuzz --inputs 100000 --seed 1
//
// Inputs are the corpus's seeds, then seeds mutated by byte edits, splices,
// insertions of the corpus's hostile tokens, long runs and (for JSON
// targets) deep nesting. A target reports a failure by aborting, after
// printing the input. Longer coverage-guided runs build the same target
// file with clang and -fsanitize=fuzzer instead of this driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vn::testing {

struct FuzzCorpus {
  std::vector<std::string> seeds;   // at least one
  std::vector<std::string> tokens;  // spliced into inputs; may be empty
  bool json_nesting = false;        // insert deep [[[ / {"a": runs
  std::size_t size_limit = 0;       // now and then an input at and just past it; 0: never
};

using FuzzTarget = int (*)(const std::uint8_t* data, std::size_t size);

// Reports a target's failure: prints "<name>: <what>; input (<n> bytes):"
// and the input's first 4096 bytes in hex on standard error, then aborts.
[[noreturn]] void FuzzFailure(std::string_view name, std::string_view what, std::string_view input);

// Parses `--inputs N` and `--seed N` (defaults 100000 and 1); exit status 2
// on a bad command line, 0 when every input ran.
int RunFuzzDriver(int argc, char** argv, std::string_view name, const FuzzCorpus& corpus, FuzzTarget target);

}  // namespace vn::testing
