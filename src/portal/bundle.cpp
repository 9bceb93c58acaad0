#include "portal/bundle.h"

#include "base/crypto.h"

namespace vn::portal {

Bundle::Bundle(Files files) {
  for (auto& [name, body] : files) {
    // Half the digest is plenty to tell one build's file from another's.
    std::string etag = "\"" + base::Sha256Hex(body).substr(0, 32) + "\"";
    files_.emplace(name, Stored{std::move(body), std::move(etag)});
  }
}

std::optional<std::string_view> Bundle::Find(std::string_view name) const {
  std::optional<File> f = Open(name);
  if (!f) return std::nullopt;
  return f->body;
}

std::optional<Bundle::File> Bundle::Open(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return File{it->second.body, it->second.etag};
}

}  // namespace vn::portal
