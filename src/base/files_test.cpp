/*
 * Tests MakeDirs' modes, its treatment of existing directories and of a file standing in the way,
 * and SyncDir's error codes, each in a fresh TempDir.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace vn::base {
namespace {

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits so modes compare to plain octal constants.
  return st.st_mode & 07777;
}

TEST(MakeDirs, CreatesEveryMissingParentWithTheModeAndKeepsExistingOnes) {
  testing::TempDir dir;
  ::chmod(dir.Str().c_str(), 0755);
  // Under umask 022 a 0700 request loses nothing, so any other mode on a, a/b or a/b/c would come
  // from the second call.
  mode_t old = ::umask(022);
  // The doubled and trailing slashes produce the repeated and whole-path prefixes that MakeDirs
  // must tolerate.
  MakeDirs(dir.Str() + "/a/b//c/", 0700);
  MakeDirs(dir.Str() + "/a/b/c", 0750);  // already there: untouched
  ::umask(old);
  EXPECT_EQ(ModeOf(dir.Path()), 0755u);
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ModeOf(dir.Path() / p), 0700u);
  }
}

TEST(MakeDirs, AFileInTheWayIsNotADirectory) {
  testing::TempDir dir;
  std::ofstream(dir.Path() / "f") << "x";
  // For ".../f" mkdir of f itself hits EEXIST on a file; for ".../f/g" the parent f does. Both
  // report ENOTDIR naming ".../f".
  for (const std::string& target : {dir.Str() + "/f", dir.Str() + "/f/g"}) {
    SCOPED_TRACE(target);
    try {
      MakeDirs(target, 0700);
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.Code(), ENOTDIR);
      EXPECT_NE(std::string(e.what()).find(dir.Str() + "/f:"), std::string::npos) << e.what();
    }
  }
}

TEST(SyncDir, FlushesADirectoryAndRefusesAnythingElse) {
  testing::TempDir dir;
  SyncDir(dir.Str());
  std::ofstream(dir.Path() / "f") << "x";
  struct Case {
    std::string path;
    int code;
  } cases[] = {{dir.Str() + "/f", ENOTDIR}, {dir.Str() + "/missing", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      SyncDir(c.path);
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.Code(), c.code);
    }
  }
}

}  // namespace
}  // namespace vn::base
