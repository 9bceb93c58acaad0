#include "bootconfig/bootconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/flags.h"
#include "base/format.h"
#include "testing/errors.h"
#include "testing/temp_dir.h"
#include "dialect/dialect.h"

namespace vn::bootconfig {
namespace {

using testing::ErrorText;

class BootFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("VIGILNEST_CONFIG"); }

  std::string Write(const std::string& name, const std::string& body, mode_t mode = 0600) {
    std::string path = dir_.Str() + "/" + name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), mode);
    return path;
  }

  vn::testing::TempDir dir_;
};

TEST_F(BootFileTest, LoadCases) {
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    std::string want_url;   // when want_error is empty
    std::string want_error;  // "%s" stands for the quoted path
  } cases[] = {
      {"ok", "database:\n  url: postgres://db/x\n", 0600, "postgres://db/x", ""},
      {"mode0640", "database:\n  url: sqlite:///d\n", 0640, "sqlite:///d", ""},
      {"mode0400", "database: {url: a}\n", 0400, "a", ""},
      {"mode0700", "database: {url: a}\n", 0700, "a", ""},
      {"empty", "", 0600, "", ""},
      {"comment-only", "# nothing\n", 0600, "", ""},
      {"null-url", "database:\n  url:\n", 0600, "", ""},
      {"world", "database: {url: a}\n", 0644, "",
       "config %s has mode 0644 and is world-readable; use 0600 or 0640"},
      {"group-write", "database: {url: a}\n", 0660, "",
       "config %s has mode 0660 and is writable by group or others; use 0600 or 0640"},
      {"extra-inner", "database:\n  url: a\n  pool: 3\n", 0600, "",
       "config %s: invalid YAML, unknown key, or invalid value type; expected database.url as a string"},
      {"extra-top", "database: {url: a}\nlisten: x\n", 0600, "",
       "config %s: invalid YAML, unknown key, or invalid value type; expected database.url as a string"},
      {"url-map", "database:\n  url: {a: b}\n", 0600, "",
       "config %s: invalid YAML, unknown key, or invalid value type; expected database.url as a string"},
      {"database-list", "database: [1]\n", 0600, "",
       "config %s: invalid YAML, unknown key, or invalid value type; expected database.url as a string"},
      {"dup-key", "database: {url: a}\ndatabase: {url: b}\n", 0600, "",
       "config %s: invalid YAML, unknown key, or invalid value type; expected database.url as a string"},
      {"broken", "database: [\n", 0600, "",
       "config %s: invalid YAML, unknown key, or invalid value type; expected database.url as a string"},
      {"two-docs", "database: {url: a}\n---\ndatabase: {url: b}\n", 0600, "",
       "config %s: expected a single YAML document"},
      {"end-marker", "database: {url: a}\n...\n", 0600, "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.name, c.body, c.mode);
    if (c.want_error.empty()) {
      EXPECT_EQ(Load(path), c.want_url);
    } else {
      std::string want = c.want_error;
      want.replace(want.find("%s"), 2, base::Quote(path));
      EXPECT_EQ(ErrorText([&] { Load(path); }), want);
    }
  }
}

TEST_F(BootFileTest, AnythingAfterTheFirstDocumentIsASecondDocument) {
  struct Case {
    const char* name;
    const char* rest;  // what follows a valid first document
  } cases[] = {
      {"valid", "---\ndatabase: {url: b}\n"},
      {"empty", "---\n"},
      {"null", "---\n~\n"},
      {"comment-only", "---\n# nothing\n"},
      {"unclosed-flow", "---\ndatabase: [\n"},
      {"stray-bracket", "--- ]\n"},
      {"tab-indent", "---\n\t- x\n"},
      {"unknown-alias", "---\n*nowhere\n"},
      {"directive-without-document", "%TAG !\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(std::string("second-") + c.name, std::string("database: {url: a}\n") + c.rest);
    EXPECT_EQ(ErrorText([&] { Load(path); }), "config " + base::Quote(path) + ": expected a single YAML document");
  }
  // A broken first document is the invalid-YAML refusal, whatever follows.
  std::string path = Write("broken-first", "database: [\n---\ndatabase: {url: b}\n");
  EXPECT_EQ(ErrorText([&] { Load(path); }),
            "config " + base::Quote(path) +
                ": invalid YAML, unknown key, or invalid value type; expected database.url as a string");
}

TEST_F(BootFileTest, MissingSymlinkAndSpecialFiles) {
  std::string missing = dir_.Str() + "/missing.yaml";
  try {
    Load(missing);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(ErrNotFound));
    EXPECT_EQ(std::string(e.what()), "config " + base::Quote(missing) + ": boot config file not found");
  }

  std::string link = dir_.Str() + "/dangling.yaml";
  ASSERT_EQ(::symlink((dir_.Str() + "/nowhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(ErrorText([&] { Load(link); }),
            "config " + base::Quote(link) + " is a symlink whose target does not exist");

  std::string fifo = dir_.Str() + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ErrorText([&] { Load(fifo); }), "config " + base::Quote(fifo) + " must be a regular file");
  EXPECT_EQ(ErrorText([&] { Load(dir_.Str()); }), "config " + base::Quote(dir_.Str()) + " must be a regular file");

  std::string huge = Write("huge.yaml", "database:\n  url: " + std::string(70000, 'a') + "\n");
  EXPECT_EQ(ErrorText([&] { Load(huge); }), "config " + base::Quote(huge) + " is larger than 65536 bytes");
}

class ResolveTest : public BootFileTest {
 protected:
  Storage Resolve(const std::vector<std::string>& args, const std::string& data_dir, std::string_view source) {
    base::FlagSet set("vigilnest");
    Flags flags = Register(set);
    set.Parse(args);
    return flags.resolve(data_dir, source, source != kFromDefault);
  }
};

TEST_F(ResolveTest, NoBootFileMeansSqliteInAbsoluteDataDir) {
  Storage s = Resolve({}, dir_.Str() + "/data/", kFromDefault);
  EXPECT_EQ(s.dialect->Name(), "sqlite");
  EXPECT_EQ(s.dir, dir_.Str() + "/data");
}

TEST_F(ResolveTest, NamedMissingFileFails) {
  std::string missing = dir_.Str() + "/nope.yaml";
  EXPECT_THROW_IS(Resolve({"--config", missing}, dir_.Str(), kFromFlag), ErrNotFound);
  EXPECT_THROW_MSG(Resolve({"--config="}, dir_.Str(), kFromFlag), "--config requires a non-empty file path");
  ::setenv("VIGILNEST_CONFIG", missing.c_str(), 1);
  EXPECT_THROW_IS(Resolve({}, dir_.Str(), kFromFlag), ErrNotFound);
}

TEST_F(ResolveTest, SqliteUrlMustAgreeWithExplicitDataDir) {
  Write("config.yaml", "database:\n  url: sqlite:///var/lib/elsewhere\n");
  std::string cfg = dir_.Str() + "/config.yaml";
  EXPECT_EQ(ErrorText([&] { Resolve({}, dir_.Str(), kFromFlag); }),
            "data-dir " + base::Quote(dir_.Str()) +
                " (from --data-dir) disagrees with directory \"/var/lib/elsewhere\" (from database.url in config " +
                base::Quote(cfg) + ")");
  // With the default data directory the URL's directory wins; the boot file
  // itself is still read from the data directory.
  Storage s = Resolve({}, dir_.Str(), kFromDefault);
  EXPECT_EQ(s.dir, "/var/lib/elsewhere");
}

TEST_F(ResolveTest, PostgresUrlIsNeverComparedAndBadUrlIsWrapped) {
  Write("config.yaml", "database:\n  url: postgres://u:hunter2@db.example:5432/vn\n");
  Storage s = Resolve({}, dir_.Str(), kFromFlag);
  EXPECT_EQ(s.dialect->Name(), "postgres");
  EXPECT_TRUE(s.dir.empty());

  Write("config.yaml", "database:\n  url: mysql://u:hunter2@db/x\n");
  std::string text = ErrorText([&] { Resolve({}, dir_.Str(), kFromFlag); });
  EXPECT_EQ(text.rfind("config " + base::Quote(dir_.Str() + "/config.yaml") + " database.url: database URL ", 0), 0u)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

}  // namespace
}  // namespace vn::bootconfig
