// Bundle: the portal's single-page application as a read-only tree of
// files, keyed by their name relative to the served root (the web build's
// dist/ directory): "index.html", "favicon.svg", "assets/index-3f2a.js".
// Each file has a strong entity tag made from its bytes when the bundle is
// built, so conditional requests cost no hashing.
//
//   const portal::Bundle& b = portal::Bundle::Embedded();
//   std::optional<std::string_view> shell = b.Find("index.html");
//   std::optional<portal::Bundle::File> f = b.Open("favicon.svg");  // f->etag: "\"3b1f...\""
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

  // One file: its bytes and its entity tag, both owned by the bundle.
  struct File {
    std::string_view body;
    std::string_view etag;  // quoted, as the ETag header carries it
  };

  Bundle() = default;  // empty: no index.html
  // Hashes every file for its entity tag.
  explicit Bundle(Files files);

  // The bundle compiled into this executable from web/'s build output.
  static const Bundle& Embedded();

  // The bytes of the file `name`, or nullopt when there is none.
  std::optional<std::string_view> Find(std::string_view name) const;
  // The file `name` with its entity tag, or nullopt when there is none.
  std::optional<File> Open(std::string_view name) const;

  std::size_t Size() const { return files_.size(); }

 private:
  struct Stored {
    std::string body;
    std::string etag;
  };
  std::map<std::string, Stored, std::less<>> files_;
};

}  // namespace vn::portal
