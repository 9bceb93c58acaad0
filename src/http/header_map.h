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
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn::http {

class HeaderMap {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // Visits the fields in order; each is a pair of views into the map, valid
  // as the views of Get are.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Field;

    const_iterator() = default;
    Field operator*() const { return map_->field(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class HeaderMap;
    const_iterator(const HeaderMap* map, std::size_t i) : map_(map), i_(i) {}
    const HeaderMap* map_ = nullptr;
    std::size_t i_ = 0;
  };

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

  void Clear() {
    fields_.clear();
    text_.clear();
  }
  void Reserve(std::size_t n) { fields_.reserve(n); }
  // Gives back the room kept for more fields, for a map that is kept long
  // and will not grow (a waiting request's). The text stays where it is:
  // views of names and values handed out before stay valid.
  void ShrinkToFit() { fields_.shrink_to_fit(); }
  bool Empty() const { return fields_.empty(); }
  // Number of fields, counting repeated names once per value.
  std::size_t Size() const { return fields_.size(); }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, fields_.size()}; }

 private:
  // Names and values live end to end in one string, so a request's header
  // costs two allocations whatever its number of fields: a parked long poll
  // holds its header for the whole wait.
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    Span name;
    Span value;
  };

  std::string_view view(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
  Field field(std::size_t i) const { return {view(fields_[i].name), view(fields_[i].value)}; }
  Span keep(std::string_view s);
  // True when `s` lies in the text, which moves when it grows: such a name
  // or value is copied before it is stored.
  bool views(std::string_view s) const;
  // The index of the first field named `name`, or Size().
  std::size_t find(std::string_view name, std::size_t from = 0) const;

  std::string text_;
  std::vector<Entry> fields_;
};

// True when `a` and `b` are equal after folding ASCII letters to lower case.
bool EqualFold(std::string_view a, std::string_view b);

// True when the comma-separated list `value` (as in Connection or
// Accept-Encoding) holds `token`, compared without regard to case.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace vn::http
