// The JSONPath fuzz target's corpus, run by the shared deterministic driver
// (testing/fuzz_driver.h) under CTest:
//
//   jsonpath_fuzz --inputs 100000 --seed 1
//
// Seeds are queries of every shape the grammar has; the tokens are what
// hostile ones are made of (nesting openers, escapes, huge integers, broken
// UTF-8, every operator).
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    "$.store.book[*].author",
    "$..book[?@.price<10]",
    "$..book[-1:0:-2]",
    "$.o['j j'][\"k.k\"]",
    "$['\\ud83d\\ude00\\n']",
    "$.a[?@.b == 'kilo' || !(@.c >= -1.5e3) && @.d]",
    "$[?length(@.a) < 3 && count(@.*) == 1]",
    "$[?match(@.timezone, 'Europe/.*')]",
    "$[?search(value(@..x), \"[a-z]\")]",
    "$[?@[?@.b == $.x]]",
    "$..[*, 0, 'a', 1:2]",
    "$.\xe2\x82\xac._x1",
};

const std::vector<std::string> kTokens = {
    "$", "@", ".", "..", "*", "[", "]", "(", ")", "?", "!", ",", ":", "'", "\"", "\\", "\\u", "\\ud800",
    "\\udc00", "==", "!=", "<=", ">=", "<", ">", "&&", "||", "true", "false", "null", "length(", "count(",
    "match(", "search(", "value(", "9007199254740992", "-0", "01", "1e", "\xff", "\xc3", " ", "\t",
    "[?(", "@[?",
};

}  // namespace

int main(int argc, char** argv) {
  return vn::testing::RunFuzzDriver(argc, argv, "jsonpath_fuzz",
                                    {.seeds = kSeeds, .tokens = kTokens, .size_limit = 1024},
                                    LLVMFuzzerTestOneInput);
}
