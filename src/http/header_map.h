// HeaderMap: the header fields of a request or a reply, in arrival order,
// looked up without regard to letter case.
//
//   vn::http::HeaderMap h;
//   h.Set("Content-Type", "application/json");
//   if (auto v = h.Get("content-type")) Use(*v);   // "application/json"
//
// Names keep the spelling they were given (a reply writes them as set);
// lookups fold ASCII case only. Values are stored as given: the front strips
// surrounding blanks from incoming values, and replaces CR and LF in outgoing
// ones.
//
// Thread-safety: one thread at a time; concurrent const access is safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn::http {

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  HeaderMap() = default;

  // The first value of `name`, or nullopt when absent. The view is valid
  // until the map is next modified.
  std::optional<std::string_view> Get(std::string_view name) const;

  // Every value of `name` in order; empty when absent. Views as for Get.
  std::vector<std::string_view> Values(std::string_view name) const;

  bool Has(std::string_view name) const;

  // Replaces every value of `name` with this one (kept at the position of
  // the first one, if any).
  void Set(std::string_view name, std::string_view value);

  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);

  // Removes every value of `name`; a no-op when absent.
  void Del(std::string_view name);

  void Clear() { fields_.clear(); }
  void Reserve(std::size_t n) { fields_.reserve(n); }
  bool Empty() const { return fields_.empty(); }
  // Number of fields, counting repeated names once per value.
  std::size_t Size() const { return fields_.size(); }

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when `a` and `b` are equal after folding ASCII letters to lower case.
bool EqualFold(std::string_view a, std::string_view b);

// True when the comma-separated list `value` (as in Connection or
// Accept-Encoding) holds `token`, compared without regard to case.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace vn::http
