/*
 * Builds the embedded bundle on first call from the generated name and byte table, copying each
 * file so the Bundle computes its entity tags; later calls share it.
 */
#include "portal/bundle.h"
#include "portal/embedded.h"

namespace vn::portal {

const Bundle& Bundle::Embedded() {
  static const Bundle bundle = [] {
    Files files;
    const internal::EmbeddedFile* table = internal::EmbeddedFiles();
    for (std::size_t i = 0; i < internal::EmbeddedFileCount(); ++i) {
      files.emplace(std::string(table[i].name), std::string(table[i].data));
    }
    return Bundle(std::move(files));
  }();
  return bundle;
}

}  // namespace vn::portal
