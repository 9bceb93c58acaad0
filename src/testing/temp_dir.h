// TempDir: a fresh directory under the system temp dir, removed with
// everything in it when the object goes away.
//
//   vn::testing::TempDir dir;
//   auto db = dir.Path() / "control.db";
//
// Thread-safety: immutable after construction.
#pragma once

#include <filesystem>

namespace vn::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vn::testing
