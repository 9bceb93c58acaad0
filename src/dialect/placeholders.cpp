#include "dialect/placeholders.h"

namespace vn::dialect {

std::string Placeholders(std::size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(n * 3 - 2);
  out += '?';
  for (std::size_t i = 1; i < n; ++i) out += ", ?";
  return out;
}

}  // namespace vn::dialect
