// The decode fuzz target's corpus, run by the shared deterministic driver
// (testing/fuzz_driver.h) under CTest:
//
//   decode_fuzz --inputs 100000 --seed 1
//
// Seeds are request bodies; the tokens are what hostile bodies are made of
// (huge numbers, invalid UTF-8, lone surrogates, duplicate keys), and the
// driver adds deep nesting and bodies at the size limit. A failing input is
// printed in hex by the target, which aborts. Longer, coverage-guided runs
// use the libFuzzer build (src/httpx/CMakeLists.txt).
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    R"({"name":"db down","severity":"critical","min_level":400,"count":3,"sources":["api","web"],)"
    R"("labels":{"team":"core"},"conditions":[{"field":"level","op":"gte","value":500}],)"
    R"("target":{"url":"https://hooks.example.com/x","email":"ops@example.com"},"ratio":0.5,"enabled":true})",
    R"({"name":"x","password":"correct horse battery","hex":"deadBEEF","renotify_minutes":5,)"
    R"("extra_targets":[{"url":"http://[::1]:8080/"}],"listen":"127.0.0.1:0"})",
    R"({"NAME":"dup","name":"dup2","Name":null,"conditions":null,"labels":{"a":"b","a":"c"}})",
    R"([1,2,3])",
    R"("just a string")",
    R"(null)",
    R"({"name":"\u00e9\ud83d\ude00\u2028<&>","sources":["\t"]})",
    R"({"name":"n","min_level":1e2,"count":-1,"ratio":1e400})",
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", ",", ":", "\\", "\\u", "\\ud800", "\\udc00", "\\u0000", "null", "true", "false",
    "-0", "1e999", "99999999999999999999999", "-9223372036854775809", "1.5", "0.000001", "\xff", "\xc3",
    "\xed\xa0\x80", "\xe2\x80\xa8", "\xf4\x90\x80\x80", "\"name\":", "\"NaMe\":", "\"conditions\":[{", " ", "\n",
    "\"value\":{\"a\":[[[[",
};

}  // namespace

int main(int argc, char** argv) {
  return vn::testing::RunFuzzDriver(argc, argv, "decode_fuzz",
                                    {.seeds = kSeeds, .tokens = kTokens, .json_nesting = true, .size_limit = 262144},
                                    LLVMFuzzerTestOneInput);
}
