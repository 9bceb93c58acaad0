// Module-only readers of JSON values shared by the HTTP, synthetic and
// secret-use rules.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vn::config::internal {

inline bool isString(const base::JsonValue* v) { return v != nullptr && v->kind() == base::JsonValue::Kind::kString; }

// The text of a string value; empty for null (absent) and other kinds.
inline std::string_view stringOr(const base::JsonValue* v) { return isString(v) ? v->Text() : std::string_view{}; }

// The keys of an object in ascending byte order, each once.
inline std::vector<std::string_view> sortedKeys(const base::JsonValue& object) {
  std::vector<std::string_view> keys;
  for (const base::JsonValue::Member& m : object.Members()) keys.push_back(m.Key());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace vn::config::internal
