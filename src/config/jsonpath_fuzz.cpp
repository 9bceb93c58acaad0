// Fuzz target for the JSONPath query check. Built as a libFuzzer target with
// clang (VN_LIBFUZZER=ON) and, always, linked into the fixed-count
// random-input driver that CTest runs (jsonpath_fuzz_driver.cpp).
//
// Beyond "no crash, no stack overflow" it checks: the answer is repeatable;
// a refusal points inside the query (or just past its end) and gives a
// reason; a valid query stays valid inside a filter's existence test.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/jsonpath.h"
#include "testing/fuzz_driver.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input) {
  vn::testing::FuzzFailure("jsonpath_fuzz", what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::optional<vn::config::JsonPathError> err = vn::config::CheckJSONPath(input);
  if (vn::config::CheckJSONPath(input) != err) Fail("answer is not repeatable", input);
  if (err) {
    if (err->offset > input.size()) Fail("fault offset past the end", input);
    if (err->reason.empty()) Fail("fault without a reason", input);
    return 0;
  }
  if (input.empty() || input[0] != '$') Fail("valid query without '$'", input);
  // "$[?" + "@" + the segments of a valid query is a valid existence test,
  // unless the nesting bound is reached.
  std::string nested = "$[?@" + input.substr(1) + "]";
  std::optional<vn::config::JsonPathError> inner = vn::config::CheckJSONPath(nested);
  if (inner && inner->reason.find("nesting") == std::string::npos) Fail("valid segments refused in a filter", input);
  return 0;
}
