// Test-only helpers shared by the check model's tests: definitions and
// parameters from JSON text, problems as "field/rule" pairs, and readable
// FieldError output in failures.
//
//   Check c = testing::DecodedCheck(R"({"name":"n","addon":"tcpcheck"})");
//   EXPECT_EQ(testing::Rules(Validate(c)), std::vector<std::string>{"interval_seconds/required", ...});
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/check.h"
#include "valid/record.h"
#include "valid/rules.h"

namespace vn::valid {
inline void PrintTo(const FieldError& e, std::ostream* os) {
  *os << "{" << e.field << ", " << e.rule << ", " << e.message << "}";
}
}  // namespace vn::valid

namespace vn::config::testing {

// A check decoded as the checks API decodes one; throws on bad JSON.
inline Check DecodedCheck(std::string_view json) {
  Check c;
  valid::Decode(json, c);
  return c;
}

// A parameter object from JSON text; throws on bad JSON.
inline CheckParams Params(std::string_view json) {
  CheckParams with;
  valid::Decode(json, with);
  return with;
}

// Each problem as "field/rule", in order.
inline std::vector<std::string> Rules(const std::vector<valid::FieldError>& errs) {
  std::vector<std::string> out;
  for (const valid::FieldError& e : errs) out.push_back(e.field + "/" + e.rule);
  return out;
}

}  // namespace vn::config::testing
