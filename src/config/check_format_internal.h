// The printable-character table behind quoteName (generated; see
// gen_check_print_table.py).
#pragma once

#include <cstddef>

namespace vn::config::internal {

struct PrintRange {
  char32_t lo, hi;  // inclusive
};

// Ascending, non-overlapping ranges of the code points from U+0080 up that a
// quoted text keeps as they are.
extern const PrintRange kPrintRanges[];
extern const std::size_t kPrintRangeCount;

}  // namespace vn::config::internal
