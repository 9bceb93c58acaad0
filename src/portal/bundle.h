// Bundle: the portal's single-page application as a read-only tree of
// files, keyed by their name relative to the served root (the web build's
// dist/ directory): "index.html", "favicon.svg", "assets/index-3f2a.js".
//
//   const portal::Bundle& b = portal::Bundle::Embedded();
//   std::optional<std::string_view> shell = b.Find("index.html");
//
// Thread-safety: immutable after construction; Find may run on any number
// of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vn::portal {

class Bundle {
 public:
  using Files = std::map<std::string, std::string, std::less<>>;

  Bundle() = default;  // empty: no index.html
  explicit Bundle(Files files) : files_(std::move(files)) {}

  // The bundle compiled into this executable from web/'s build output.
  static const Bundle& Embedded();

  // The bytes of the file `name`, or nullopt when there is none.
  std::optional<std::string_view> Find(std::string_view name) const;

  std::size_t Size() const { return files_.size(); }

 private:
  Files files_;
};

}  // namespace vn::portal
