/*
 * Exercises the pair subcommand's data-directory helpers against real temporary directories: the
 * ".." segment scan, the lexical-then-inode directory comparison, reading the last export from a
 * profile snippet, the two guards that refuse unserved or unreadable databases, and the
 * classification of where the directory came from. Each test builds its files under its own
 * TempDir, so the paths in expected messages are built from that root rather than fixed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/flags.h"
#include "cmd/vigilnest/pair_internal.h"
#include "testing/errors.h"
#include "testing/temp_dir.h"

namespace vn::cmd {
namespace {

namespace fs = std::filesystem;
using vn::testing::ErrorText;

TEST(PairStorage, DotDotSegments) {
  struct Case {
    std::string path;
    bool want;
  };
  // Only a whole segment between slashes equal to ".." counts, so "/a/..b", "/a/b.." and "..." are
  // false; "" is scanned as one empty segment.
  const Case cases[] = {{"/a/../b", true}, {"..", true}, {"a/..", true}, {"/a/..b", false},
                        {"/a/b..", false}, {"/a/./b", false}, {"", false}, {"...", false}};
  for (const Case& c : cases) EXPECT_EQ(hasDotDotSegment(c.path), c.want) << c.path;
}

TEST(PairStorage, SameDirectoryLexicallyThenByInode) {
  vn::testing::TempDir tmp;
  const std::string root = tmp.Str();
  fs::create_directories(root + "/box");
  fs::create_directories(root + "/other");
  // The link makes two different path texts name one inode, so only the stat fallback can match
  // them.
  fs::create_symlink(root + "/box", root + "/link");
  struct Case {
    std::string a, b;
    bool want;
  };
  // The first three cases are decided without touching the file system; "/srv//vn/" and
  // "/srv/./vn" clean to "/srv/vn". The "other/../box" case skips the lexical step because of its
  // "..", and the missing directory fails stat, which yields false.
  const Case cases[] = {
      {"/srv/vn", "/srv//vn/", true},          // lexical, neither exists
      {"/srv/./vn", "/srv/vn", true},
      {"/srv/vn", "/srv/vn2", false},
      {root + "/box", root + "/link", true},   // same inode through the link
      {root + "/box", root + "/other", false},
      {root + "/other/../box", root + "/box", true},  // "..": only the inode decides
      {root + "/missing", root + "/box", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameDataDir(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(PairStorage, TheSnippetsLastExportWins) {
  vn::testing::TempDir tmp;
  const std::string path = tmp.Str() + "/vigilnest.sh";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The third case shows the last export wins even when an earlier one is quoted; an empty value
  // and a commented-out line both give nullopt.
  const Case cases[] = {
      {"export VIGILNEST_DATA_DIR=/srv/a\n", "/srv/a"},
      {"  export VIGILNEST_DATA_DIR=\"/srv/b\"  \nexport OTHER=1\n", "/srv/b"},
      {"export VIGILNEST_DATA_DIR='/srv/a'\nexport VIGILNEST_DATA_DIR=/srv/c\n", "/srv/c"},
      {"export VIGILNEST_DATA_DIR=\n", std::nullopt},
      {"# export VIGILNEST_DATA_DIR=/srv/a\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of the statement, so the file holds the new text
    // before snippetDataDir reads it.
    std::ofstream(path) << c.text;
    EXPECT_EQ(snippetDataDir(path), c.want) << c.text;
  }
  // A file that cannot be opened gives nullopt rather than an error.
  EXPECT_EQ(snippetDataDir(tmp.Str() + "/none.sh"), std::nullopt);
}

TEST(PairStorage, GuardsAgainstDatabasesNobodyServes) {
  vn::testing::TempDir tmp;
  const std::string box = tmp.Str() + "/box";
  const std::string other = tmp.Str() + "/other";
  fs::create_directories(box);
  fs::create_directories(other);
  const std::string snippet = tmp.Str() + "/vigilnest.sh";
  // The snippet names box, so any run that resolves to other disagrees with it.
  std::ofstream(snippet) << "export VIGILNEST_DATA_DIR=" << box << "\n";

  // No control.db: only an explicit --data-dir may create one.
  EXPECT_EQ(ErrorText([&] { guardUnservedDataDir(other, "the default", snippet); }),
            "refusing to create " + other +
                "/control.db: this subcommand will not open a database nobody serves.\nLog in with a login shell "
                "(`sudo -i`) so /etc/profile.d/vigilnest.sh exports VIGILNEST_DATA_DIR, or pass --data-dir <path> "
                "to create one deliberately");
  // The source strings here stand for bootconfig's flag, default and environment constants and are
  // compared by value; an explicit flag skips both checks even when control.db is absent.
  EXPECT_NO_THROW(guardUnservedDataDir(other, "--data-dir", snippet));

  // Empty files are enough for stat to succeed, which moves the guard past the creation refusal to
  // the snippet comparison.
  std::ofstream(other + "/control.db") << "";
  std::ofstream(box + "/control.db") << "";
  EXPECT_EQ(ErrorText([&] { guardUnservedDataDir(other, "the default", snippet); }),
            "refusing to open " + other + ": " + snippet + " names " + box +
                " as this box's data directory, which disagrees with the one this run resolved.\nLog in with a "
                "login shell (`sudo -i`) so VIGILNEST_DATA_DIR is exported, or pass --data-dir " +
                other + " to use " + other + " deliberately");
  // From the environment the snippet is not asked.
  EXPECT_NO_THROW(guardUnservedDataDir(other, "$VIGILNEST_DATA_DIR", snippet));
  // box matches the snippet's directory lexically.
  EXPECT_NO_THROW(guardUnservedDataDir(box, "the default", snippet));
  fs::create_symlink(box, tmp.Str() + "/via-link");
  // The link's text differs from box, so this passes only through the inode comparison.
  EXPECT_NO_THROW(guardUnservedDataDir(tmp.Str() + "/via-link", "the default", snippet));
}

TEST(PairStorage, AnUnreadableDirectoryIsNamed) {
  // Root is not stopped by permission bits, so stat would succeed and the expected error would
  // never appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  vn::testing::TempDir tmp;
  const std::string locked = tmp.Str() + "/locked";
  fs::create_directories(locked);
  // With no permissions on the directory, stat of control.db inside it fails with EACCES, not
  // ENOENT, which the guard refuses.
  fs::permissions(locked, fs::perms::none);
  EXPECT_EQ(ErrorText([&] { guardUnreadableDataDir(locked); }),
            "stat " + locked +
                "/control.db: permission denied (rerun as the box's owner, or pass --data-dir to point at a "
                "directory this process can read)");
  // Once readable again, stat reports ENOENT because no control.db exists, and the guard accepts a
  // missing file.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_NO_THROW(guardUnreadableDataDir(locked));
}

TEST(PairStorage, WhereTheDataDirectoryCameFrom) {
  base::FlagSet given("t");
  std::string* dir = given.String("data-dir", "", "");
  // "--data-dir=" sets the flag to an empty value, so IsSet is true while the path is empty.
  given.Parse({"--data-dir="});
  // rfind at position 0 checks only that the message starts with this text.
  EXPECT_EQ(ErrorText([&] { classifyDataDir(given, *dir); }).rfind("--data-dir cannot be empty: it names no directory", 0),
            0u);
  base::FlagSet named("t");
  named.String("data-dir", "", "");
  // The single-dash form also marks the flag as set, and the classification returned for a set
  // flag is the text "--data-dir".
  named.Parse({"-data-dir", "/x"});
  EXPECT_EQ(classifyDataDir(named, "/x"), "--data-dir");
}

}  // namespace
}  // namespace vn::cmd
