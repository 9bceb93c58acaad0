// Test access to the one-expression-at-a-time matching that Detect falls
// back on when its single pass runs out of memory, so tests can hold both
// roads to the same answers. Included by patterns.cpp and its test only.
#pragma once

#include <string_view>
#include <vector>

namespace vn::secrets::internal {

// Detect's answer computed by matching each pattern on its own.
std::vector<std::string_view> DetectEachForTest(std::string_view text);

}  // namespace vn::secrets::internal
