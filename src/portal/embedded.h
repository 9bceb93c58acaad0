// The files of the portal bundle compiled into the executable, as the
// build's generator (cmake/embed_bundle.cmake) lays them out. Read through
// Bundle::Embedded; nothing else uses this header.
#pragma once

#include <cstddef>
#include <string_view>

namespace vn::portal::internal {

struct EmbeddedFile {
  std::string_view name;  // relative to the bundle's dist/ directory, "/"-separated
  std::string_view data;
};

// EmbeddedFileCount() entries, sorted by name.
const EmbeddedFile* EmbeddedFiles();
std::size_t EmbeddedFileCount();

}  // namespace vn::portal::internal
