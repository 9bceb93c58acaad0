// Fuzz target for rule JSON: decoding, validation, encoding and matching.
// Built as a libFuzzer target with clang (VN_LIBFUZZER=ON) and, always,
// linked into the fixed-count random-input driver that CTest runs
// (rule_fuzz_driver.cpp).
//
// Beyond "no crash, no unbounded memory" it checks: a refusal is a
// base::Error; what decodes encodes to a fixed point (decoding the encoding
// and encoding again gives the same bytes) and validates the same way after
// the round trip; matching an event never throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/rule.h"
#include "testing/fuzz_driver.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input) {
  vn::testing::FuzzFailure("rule_fuzz", what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  vn::config::Rule rule;
  try {
    rule = vn::config::DecodeRule(input);
  } catch (const vn::base::Error&) {
    return 0;
  } catch (...) {
    Fail("refusal is not a base::Error", input);
  }
  std::vector<vn::valid::FieldError> problems = vn::config::Validate(rule);

  std::string once = vn::config::EncodeRule(rule);
  vn::config::Rule again;
  try {
    again = vn::config::DecodeRule(once);
  } catch (const vn::base::Error&) {
    Fail("encoding does not decode", input);
  }
  if (vn::config::EncodeRule(again) != once) Fail("encoding is not a fixed point", input);
  if (vn::config::Validate(again) != problems) Fail("validation differs after a round trip", input);

  static const std::vector<std::string> tags = {"db", "eu"};
  static const vn::config::EventKeys keys = {{"status", "200"}, {"latency", "0x1p4"}, {"k", "NaN"}};
  (void)vn::config::MatchesEvent(rule, 500, "api", tags, "request took <duration>", keys);
  (void)rule.ScheduleRefs();
  (void)rule.AccountRefs();
  if (rule.trigger) (void)rule.trigger->Schedule();
  return 0;
}
