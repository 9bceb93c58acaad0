// The rule fuzz target's corpus, run by the shared deterministic driver
// (testing/fuzz_driver.h) under CTest:
//
//   rule_fuzz --inputs 50000 --seed 1
//
// Seeds are rules of every shape (event rules with conditions and ladders,
// silent rules with and without cron); the tokens are what hostile ones are
// made of, and the driver adds deep nesting and documents at the size limit.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::vector<std::string> kSeeds = {
    R"({"name":"slow","trigger":{"type":"event"},"match":{"min_level":400,"sources":["api"],"tags":["db"],)"
    R"("template_contains":"took"},"conditions":[{"key":"latency","op":"gte","value":2.50},)"
    R"({"key":"env","op":"eq","value":"prod"},{"key":"x","op":"neq","value":null}],)"
    R"("fire_after":{"count":3,"window_minutes":5,"distinct_sources":true},"identifier_keys":["host"],)"
    R"("actions":["restart"],"dedup_window_minutes":45,"renotify_minutes":0,"max_renotify":2,"investigate":true,)"
    R"("escalations":[{"after_minutes":10,"schedules":["primary"],"accounts":["acc_1"],"repeat_minutes":5}],)"
    R"("auto_resolve_quiet_minutes":60})",
    R"({"name":"backup","trigger":{"type":"source_silent","sources":["a","b"],"cron":"0 3 * * *",)"
    R"("timezone":"Europe/Berlin","grace_minutes":30}})",
    R"({"name":"etl","trigger":{"type":"source_silent","sources":["a","a"],"silent_for_minutes":60,"timezone":"utc"}})",
    R"({"NAME":"x","Match":{"MIN_LEVEL":1},"conditions":[{"key":"k","op":"lte","value":{"b":1,"a":[1e21,-0]}}]})",
    R"({"name":"","conditions":null,"escalations":[{"after_minutes":0},{"after_minutes":-5}]})",
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", ",", ":", "null", "true", "false", "-0", "1e999", "1E21", "2.50",
    "99999999999999999999999", "-9223372036854775809", "\"0x1p4\"", "\"NaN\"", "\"Inf\"", "\\u0000", "\xff",
    "\"trigger\":{\"type\":\"source_silent\",", "\"cron\":\"*/0 * * * *\"", "\"timezone\":\"../../etc/passwd\"",
    "\"conditions\":[{", "\"escalations\":[{", "\"value\":{\"a\":[[[[", "\"op\":\"gte\"",
};

}  // namespace

int main(int argc, char** argv) {
  return vn::testing::RunFuzzDriver(argc, argv, "rule_fuzz",
                                    {.seeds = kSeeds, .tokens = kTokens, .json_nesting = true, .size_limit = 262144},
                                    LLVMFuzzerTestOneInput);
}
