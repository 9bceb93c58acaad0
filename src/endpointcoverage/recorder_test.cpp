/*
 * Tests FileRecorder and its helpers against real files in a temporary directory. It checks the
 * errors OpenFile throws for paths it refuses, and that it appends to an existing file and creates
 * a new one with mode 0600. It also covers JSON escaping, the empty handler left out of the line,
 * Record doing nothing after Close, whole lines under eight concurrent writers, and ScenarioOf's
 * exact-match rule. Each test reads the file back after Close and compares its bytes or its line
 * lengths.
 */
#include "endpointcoverage/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "testing/errors.h"
#include "testing/temp_dir.h"

namespace vn::endpointcoverage {
namespace {

using vn::testing::ErrorText;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ErrUnsafePath, Text) { EXPECT_STREQ(ErrUnsafePath.what(), "unsafe endpoint coverage path"); }

TEST(OpenFile, RefusesPathsThatNameNoFile) {
  vn::testing::TempDir dir;
  // Each path is empty or cleans to "." or "/", so none names a file; for example "a/b/../.."
  // cleans to "." and "/.." cleans to "/".
  for (std::string path : {"", ".", "/", "./", "a/..", "//", "/..", "a/b/../.."}) {
    SCOPED_TRACE(path);
    EXPECT_THROW_IS(FileRecorder::OpenFile(path, "e2e"), ErrUnsafePath);
  }
  // A regular file used as the parent passes stat but fails the directory check.
  std::string file = dir.Str() + "/plain";
  std::ofstream(file) << "x";
  EXPECT_EQ(ErrorText([&] { FileRecorder::OpenFile(file + "/cov.jsonl", "e2e"); }),
            "endpoint coverage parent is not a directory: " + file);
  // A missing parent fails at stat, and the OS error text follows the fixed prefix.
  EXPECT_EQ(ErrorText([&] { FileRecorder::OpenFile(dir.Str() + "/missing/cov.jsonl", "e2e"); }),
            "endpoint coverage parent: stat " + dir.Str() + "/missing: no such file or directory");
}

TEST(OpenFile, AppendsOwnerOnly) {
  vn::testing::TempDir dir;
  std::string path = dir.Str() + "/cov.jsonl";
  // This earlier line must still be there afterwards, which shows that OpenFile appends and does
  // not truncate.
  std::ofstream(path) << "earlier\n";
  ::chmod(path.c_str(), 0600);
  auto rec = FileRecorder::OpenFile(path, "e2e");
  rec->Record({.test = "T", .suite = "e2e", .route = "GET /healthz", .handler = "", .scenario = "attempted", .status = 200});
  rec->Record({.test = "T<&>", .suite = "e2e", .route = "GET /x", .handler = "h", .scenario = "role_viewer",
               .status = 401});
  rec->Close();
  // This Record runs after Close, so the expected content ends with the second line.
  rec->Record({.test = "after close", .suite = "", .route = "", .handler = "", .scenario = "", .status = 0});
  EXPECT_EQ(ReadAll(path),
            "earlier\n"
            R"({"test":"T","suite":"e2e","route":"GET /healthz","scenario":"attempted","status":200})"
            "\n"
            R"({"test":"T\u003c\u0026\u003e","suite":"e2e","route":"GET /x","handler":"h","scenario":"role_viewer","status":401})"
            "\n");

  std::string fresh = dir.Str() + "/fresh.jsonl";
  // The returned recorder is dropped at once; only the mode the open gave the new file is checked.
  FileRecorder::OpenFile(fresh, "e2e");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines from concurrent requests never interleave.
TEST(Record, LinesStayWholeUnderConcurrency) {
  vn::testing::TempDir dir;
  std::string path = dir.Str() + "/cov.jsonl";
  auto rec = FileRecorder::OpenFile(path, "e2e");
  std::vector<std::thread> threads;
  // Eight threads each write 200 lines, and each thread's 100-letter test name is different, so a
  // torn or mixed line would change that line's length.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        rec->Record({.test = std::string(100, static_cast<char>('a' + t)), .suite = "e2e", .route = "GET /r",
                     .handler = "", .scenario = "attempted", .status = 200});
      }
    });
  }
  for (auto& th : threads) th.join();
  rec->Close();
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // Each line is the template with an empty test name plus 100 lowercase letters, which need no
    // escaping.
    ASSERT_EQ(line.size(), std::string(R"({"test":"","suite":"e2e","route":"GET /r","scenario":"attempted","status":200})").size() + 100);
  }
  EXPECT_EQ(lines, 8 * 200);
}

TEST(ScenarioOf, OnlyTheSevenNames) {
  for (std::string_view s : kScenarios) EXPECT_EQ(ScenarioOf(s), s);
  // Matching is exact and case-sensitive: a different case or a trailing space falls back to
  // "attempted".
  for (std::string_view s : {"", "Role_Viewer", "role_viewer ", "admin"}) EXPECT_EQ(ScenarioOf(s), "attempted") << s;
}

}  // namespace
}  // namespace vn::endpointcoverage
