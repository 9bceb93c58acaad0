#include "portal/bundle.h"

namespace vn::portal {

std::optional<std::string_view> Bundle::Find(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace vn::portal
