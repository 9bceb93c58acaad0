// The real binary's storage start-up: the master key checks, the refusal to
// run keyless over sealed data, and one-shot backups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "e2e/daemon_process.h"

namespace vn::e2e {
namespace storage_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The tenant id that SetUp inserts into control.db. Every later path or message naming the tenant
// is built from it, such as data/tenants/<kTenant>/vigilnest.db and the keyless FATAL line.
constexpr char kTenant[] = "00112233445566aa";
const std::string kKey32(32, 'k');

// Keeps only the permission bits (mask 0777), so file type and setuid/sticky bits never affect the
// comparison. A path that stat cannot read returns 0, which equals neither 0700 nor 0600, so a
// missing file fails its expectation instead of crashing the test.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A data directory holding one tenant whose store exists (a keyless start
// opens and migrates every local tenant store once).
class DataDir : public ::testing::Test {
 protected:
  // Makes two one-shot backup runs, each into its own directory under tmp_. The first creates the
  // data directory and the control schema that the direct INSERTs need. The second, run after the
  // tenant row exists, is what opens and migrates that tenant's store.
  void SetUp() override {
    data_ = tmp_.Str() + "/data";
    RunResult first = RunDaemon({"--data-dir", data_, "--backup", tmp_.Str() + "/b0"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string err;
    // Writes an account and the tenant row straight into control.db, bypassing the daemon.
    ASSERT_TRUE(SqliteExec(
        data_ + "/control.db",
        "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a1', 'a@example.com', 'h', 1);"
        "INSERT INTO tenants (id, name, created_at) VALUES ('" + std::string(kTenant) + "', 'ops', 1);",
        &err))
        << err;
    // Without this second start, tenant_db_ would not exist, and every test below relies on it.
    RunResult second = RunDaemon({"--data-dir", data_, "--backup", tmp_.Str() + "/b1"});
    ASSERT_EQ(second.status, 0) << second.err;
    tenant_db_ = data_ + "/tenants/" + kTenant + "/vigilnest.db";
    ASSERT_TRUE(fs::exists(tenant_db_));
  }

  testing::TempDir tmp_;
  std::string data_;
  std::string tenant_db_;
};

// Puts one project row into the tenant store first, so the backup is checked for content as well
// as for existence and modes.
TEST_F(DataDir, BackupWritesEveryDatabaseWithPrivateModes) {
  std::string err;
  ASSERT_TRUE(SqliteExec(tenant_db_, "INSERT INTO projects (name, version, created_at) VALUES ('web', 1, 5)", &err))
      << err;
  std::string out = tmp_.Str() + "/backup";
  RunResult r = RunDaemon({"--data-dir", data_, "--backup", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // The message is matched with its trailing newline, so it must end the line.
  EXPECT_THAT(r.err, HasSubstr("vigilnest: backup written to " + out + "\n"));
  // Each directory in the copy must be 0700 and each database file 0600, checked separately at
  // every level.
  EXPECT_EQ(Mode(out), 0700u);
  EXPECT_EQ(Mode(out + "/tenants"), 0700u);
  EXPECT_EQ(Mode(out + "/tenants/" + kTenant), 0700u);
  EXPECT_EQ(Mode(out + "/control.db"), 0600u);
  EXPECT_EQ(Mode(out + "/tenants/" + kTenant + "/vigilnest.db"), 0600u);
  EXPECT_EQ(SqliteScalar(out + "/control.db", "SELECT COUNT(*) FROM tenants"), 1);
  EXPECT_EQ(SqliteScalar(out + "/tenants/" + kTenant + "/vigilnest.db", "SELECT COUNT(*) FROM projects"), 1);
}

// Two refused destinations: a path that is a regular file, and a directory inside the data
// directory. Both exit 1 with the backup prefix.
TEST_F(DataDir, BadBackupDirectoriesAreRefused) {
  std::string file = tmp_.Str() + "/plain-file";
  std::ofstream(file) << "x";
  RunResult r = RunDaemon({"--data-dir", data_, "--backup", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: backup: "));
  r = RunDaemon({"--data-dir", data_, "--backup", data_ + "/snapshots"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: backup: "));
  // The refusal must come before any copy is made, so no control.db appears under snapshots.
  EXPECT_FALSE(fs::exists(data_ + "/snapshots/control.db"));
}

// Uses --listen with --backup-dir so the check runs at server start-up rather than in a one-shot
// backup.
TEST_F(DataDir, ANightlyBackupDirectoryInsideTheDataDirectoryIsRefusedAtStart) {
  // Accepted, every nightly run would fail with only a line in the log.
  RunResult r = RunDaemon({"--data-dir", data_, "--listen", "127.0.0.1:0", "--backup-dir", data_ + "/snapshots"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: backup: control: backup directory lies inside the data directory: "));
  // The refused directory must not have been created.
  EXPECT_FALSE(fs::exists(data_ + "/snapshots"));
}

// Three cases either side of the limits: 15 is fatal (status 1), 20 passes with a warning, and 32
// draws no mention of the key at all.
TEST_F(DataDir, SecretKeyLengths) {
  struct Case {
    std::size_t length;
    int status;
    const char* want;  // a line that must appear, or nullptr
  } cases[] = {
      {15, 1, "vigilnest: FATAL: --secret-key (VIGILNEST_SECRET_KEY) is 15 characters; it must be at least 16"},
      {20, 0, "vigilnest: WARNING: --secret-key is 20 characters; use 32 or more random characters"},
      {32, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case's key is another key: forget the check the previous one left.
    std::string err;
    // This runs before the first case too, where the row may be absent; a DELETE that matches
    // nothing still succeeds.
    ASSERT_TRUE(SqliteExec(data_ + "/control.db", "DELETE FROM server_secrets WHERE name = 'secret_key_check'", &err))
        << err;
    // Each length writes to its own backup directory (k15, k20, k32), so no run finds an earlier
    // run's output.
    RunResult r = RunDaemon({"--data-dir", data_, "--backup", tmp_.Str() + "/k" + std::to_string(c.length)},
                            {{"VIGILNEST_SECRET_KEY", std::string(c.length, 'k')}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.want) {
      EXPECT_THAT(r.err, HasSubstr(c.want));
    } else {
      // For 32 characters, stderr must not contain "secret-key" anywhere, neither as a warning nor
      // as a fatal line.
      EXPECT_THAT(r.err, Not(HasSubstr("secret-key")));
    }
    if (c.status == 1) {
      // A fatal case must also end with the generic invalid-configuration line.
      EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid configuration\n"));
    }
    // Each key is the letter k repeated, so this checks that the raw key text never appears in
    // stderr.
    EXPECT_THAT(r.err, Not(HasSubstr(std::string(c.length, 'k')))) << "the key never reaches the log";
  }
}

// A tenant store holding a sealed relay secret, with no key given, must stop both the serving
// start and the one-shot backup, and the message must name the tenant.
TEST_F(DataDir, KeylessStartOverSealedDataNamesTheTenant) {
  // A value sealed under some key: the prefix and enough base64 for nonce and tag.
  std::string err;
  ASSERT_TRUE(SqliteExec(tenant_db_,
                         "INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://relay.example', "
                         "'enc:v2:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJyg=', 1)",
                         &err))
      << err;
  const std::string fatal = "vigilnest: FATAL: tenant " + std::string(kTenant) +
                            " holds secrets sealed under a master key, but no --secret-key (VIGILNEST_SECRET_KEY) is "
                            "set; every sealed tenant would refuse to open. Restart with the key this data was "
                            "sealed under.";
  // Port 0 lets the system pick any free port; the process should exit before serving.
  RunResult serve = RunDaemon({"--data-dir", data_, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(serve.status, 1);
  EXPECT_THAT(serve.err, HasSubstr(fatal));
  EXPECT_THAT(serve.err, HasSubstr("vigilnest: invalid configuration\n"));
  RunResult backup = RunDaemon({"--data-dir", data_, "--backup", tmp_.Str() + "/refused"});
  EXPECT_EQ(backup.status, 1);
  EXPECT_THAT(backup.err, HasSubstr(fatal));
  // The refused backup must write no control.db.
  EXPECT_FALSE(fs::exists(tmp_.Str() + "/refused/control.db"));
}

// Runs only when a PostgreSQL URL is supplied in the environment; otherwise the test is skipped.
TEST(PostgresBackup, IsRefused) {
  const char* url = std::getenv("VIGILNEST_TEST_PG_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "VIGILNEST_TEST_PG_URL is not set";
  testing::TempDir tmp;
  std::string cfg = tmp.Str() + "/config.yaml";
  // Points the daemon's database at that URL through config.yaml in the data directory.
  std::ofstream(cfg) << "database:\n  url: \"" << url << "\"\n";
  ::chmod(cfg.c_str(), 0600);
  RunResult r = RunDaemon({"--data-dir", tmp.Str(), "--backup", tmp.Str() + "/out"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("vigilnest: backup: control: backup: postgres backups are not owned by the daemon; use "
                               "pg_dump, pg_basebackup, or provider snapshots"));
  // Neither refusal may create its destination: no control.db here, and no nightly directory
  // below.
  EXPECT_FALSE(fs::exists(tmp.Str() + "/out/control.db"));

  // A nightly backup directory is refused the same way, at start.
  r = RunDaemon({"--data-dir", tmp.Str(), "--listen", "127.0.0.1:0", "--backup-dir", tmp.Str() + "/nightly"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("vigilnest: backup: control: backup: postgres backups are not owned by the daemon"));
  EXPECT_FALSE(fs::exists(tmp.Str() + "/nightly"));
}

}  // namespace storage_test
}  // namespace vn::e2e
