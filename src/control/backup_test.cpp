#include "control/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/manager_test_fixture.h"
#include "control/manager_test_peer.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/snapshot_test_hook.h"
#include "store/store.h"

namespace vn::control {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using vn::testing::ErrorText;
using namespace std::chrono_literals;

TEST(BackupErrors, SentinelTexts) {
  EXPECT_EQ(ErrBackupInsideDataDir.Message(), "control: backup directory lies inside the data directory");
  EXPECT_EQ(ErrBackupOverlapsTenantsDir.Message(), "control: backup directory overlaps the tenants directory");
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class BackupTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    backup_ = (Scratch().Path() / "backups" / "nightly").string();
  }

  void SetSeq(const std::string& id, std::int64_t v) {
    Lease l = manager_->Acquire(id);
    l.Store().DB().Exec("UPDATE seq SET value = ? WHERE id = 1", {v});
  }

  void Run() { Backup(*control_, *manager_, backup_, DataDir()); }

  fs::path TenantCopy(const std::string& id) const { return fs::path(backup_) / "tenants" / id / "vigilnest.db"; }

  // Opens a copy as a SQLite database of its own.
  std::unique_ptr<dialect::Database> OpenCopy(const fs::path& file) const {
    auto sqlite = dialect::NewSqliteDialect();
    return sqlite->Open(sqlite->DSN(file.parent_path().string(), file.stem().string()));
  }

  std::string backup_;
};

// What a run does beyond the control copy, which on PostgreSQL it never
// passes.
class SqliteBackupTest : public BackupTest {};

TEST_P(BackupTest, WritesControlAndTenantCopies) {
  if (IsPostgres()) {
    NewTenant("ops");
    EXPECT_EQ(ErrorText([&] { Run(); }),
              "control: backup: postgres backups are not owned by the daemon; use pg_dump, pg_basebackup, or "
              "provider snapshots");
    EXPECT_THROW_IS(Run(), dialect::ErrBackupNotOwnedByDaemon);
    ASSERT_TRUE(fs::is_directory(backup_));
    EXPECT_TRUE(fs::is_empty(backup_));
    return;
  }
  std::string a = NewTenant("a"), b = NewTenant("b");
  SetSeq(a, 11);
  SetSeq(b, 22);
  Run();

  EXPECT_EQ(modeOf(backup_), 0700u);
  EXPECT_EQ(modeOf(fs::path(backup_) / "tenants"), 0700u);
  EXPECT_EQ(modeOf(fs::path(backup_) / "control.db"), 0600u);
  auto copy = OpenCopy(fs::path(backup_) / "control.db");
  EXPECT_EQ(copy->QueryRow("PRAGMA integrity_check").Text(0), "ok");
  EXPECT_EQ(copy->QueryRow("SELECT COUNT(*) FROM tenants").Int(0), 2);
  EXPECT_EQ(copy->QueryRow("SELECT name FROM tenants WHERE id = ?", {a}).Text(0), "a");
  copy->Close();
  for (const auto& [id, seq] : {std::pair{a, 11}, std::pair{b, 22}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(modeOf(TenantCopy(id).parent_path()), 0700u);
    EXPECT_EQ(modeOf(TenantCopy(id)), 0600u);
    auto t = OpenCopy(TenantCopy(id));
    EXPECT_EQ(t->QueryRow("PRAGMA integrity_check").Text(0), "ok");
    EXPECT_EQ(t->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0), seq);
    t->Close();
  }

  // A second run replaces each file whole; no temporary file stays.
  SetSeq(a, 12);
  Run();
  auto again = OpenCopy(TenantCopy(a));
  EXPECT_EQ(again->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0), 12);
  again->Close();
  for (const auto& e : fs::recursive_directory_iterator(backup_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// A run whose context is done already (a shutdown began) copies nothing.
TEST_P(SqliteBackupTest, ACancelledRunCopiesNothing) {
  std::string a = NewTenant("a");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  EXPECT_THROW_IS(Backup(*control_, *manager_, backup_, DataDir(), ctx), base::ErrCanceled);
  EXPECT_FALSE(fs::exists(fs::path(backup_) / "control.db"));
  EXPECT_FALSE(fs::exists(TenantCopy(a)));
}

// Pages of filler, so that a copy of `db` takes many of the copy's checks of
// its context.
void AddBallast(dialect::Database& db) {
  db.Exec("CREATE TABLE ballast (b BLOB)");
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
      "INSERT INTO ballast SELECT randomblob(1024) FROM n");
}

// A shutdown during a copy of a large database stops that copy at its next
// check of the context: the run ends cancelled, and the file being replaced
// keeps the previous run's copy, with no temporary file left behind.
TEST_P(SqliteBackupTest, AShutdownStopsACopyInProgressAndKeepsThePreviousCopy) {
  struct Case {
    const char* name;
    bool control_copy;  // else the tenant's copy
  };
  for (const Case& c : {Case{"control copy", true}, Case{"tenant copy", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup_);
    const std::string id = NewTenant(std::string("before ") + c.name);
    SetSeq(id, 11);
    Run();

    // Changes the interrupted copy must not bring into the backup.
    control_->DB().Exec("UPDATE tenants SET name = 'after' WHERE id = ?", {id});
    SetSeq(id, 12);
    if (c.control_copy) {
      AddBallast(control_->DB());
    } else {
      manager_->Sweep(id, [](store::Store& st) { AddBallast(st.DB()); });
    }
    const fs::path target = c.control_copy ? fs::path(backup_) / "control.db" : TenantCopy(id);
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    int checks = 0;
    dialect::SetSnapshotCheckHookForTest([&](const std::string& tmp, const base::Context& copy_ctx) {
      if (tmp != target.string() + ".tmp") return;
      ++checks;
      copy_ctx.Cancel();  // the shutdown begins while this copy is under way
    });
    EXPECT_THROW_IS(Backup(*control_, *manager_, backup_, DataDir(), ctx), base::ErrCanceled);
    dialect::SetSnapshotCheckHookForTest(nullptr);
    EXPECT_EQ(checks, 1) << "the copy went on past the check that saw the shutdown";

    auto control_copy = OpenCopy(fs::path(backup_) / "control.db");
    EXPECT_EQ(control_copy->QueryRow("SELECT name FROM tenants WHERE id = ?", {id}).Text(0),
              c.control_copy ? std::string("before ") + c.name : "after");
    control_copy->Close();
    auto tenant_copy = OpenCopy(TenantCopy(id));
    EXPECT_EQ(tenant_copy->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0), 11);
    EXPECT_EQ(tenant_copy->QueryRow("PRAGMA integrity_check").Text(0), "ok");
    tenant_copy->Close();
    for (const auto& e : fs::recursive_directory_iterator(backup_)) {
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
    if (c.control_copy) control_->DB().Exec("DROP TABLE ballast");
  }
}

TEST_P(SqliteBackupTest, TenantWithoutStorageGetsAnEmptyMigratedCopy) {
  std::string id = NewTenant("never opened");
  vn::testing::LogCapture logs;
  Run();
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: backup: tenant " + id + " has a control row but no data directory at " +
                                     Dialect()->TenantDir(TenantsRoot(), id) + "; snapshotting an empty database"));
  auto t = OpenCopy(TenantCopy(id));
  EXPECT_EQ(t->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0), 0);
  t->Close();
}

TEST_P(SqliteBackupTest, SelfHostedTenantsAreNeitherCopiedNorPruned) {
  std::string box = NewTenant("box", "https://box.example");
  fs::create_directories(TenantCopy(box).parent_path());
  std::ofstream(TenantCopy(box)) << "old copy";
  Run();
  EXPECT_TRUE(fs::exists(TenantCopy(box)));
  EXPECT_FALSE(fs::exists(Dialect()->TenantDir(TenantsRoot(), box)));
}

TEST_P(SqliteBackupTest, OrphanDirectoriesAreCopiedAndKept) {
  const std::string orphan = "00000000000000ff";
  ManagerTestPeer::AcquireUnregistered(*manager_, orphan).Store().DB().Exec("UPDATE seq SET value = 5 WHERE id = 1");
  manager_->Close();  // as after a restart: nothing open
  fs::create_directories(fs::path(TenantsRoot()) / "0000000000000aaa");  // no store file: passed over
  fs::create_directories(fs::path(TenantsRoot()) / "not-a-tenant");
  std::ofstream(fs::path(TenantsRoot()) / "not-a-tenant" / "vigilnest.db") << "x";

  vn::testing::LogCapture logs;
  Run();
  std::string dir = (fs::path(TenantsRoot()) / orphan).string();
  EXPECT_THAT(logs.Lines(),
              Contains("vigilnest: backup: tenant directory " + dir + " has no control row; backing it up anyway"));
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("vigilnest: backup: orphan tenant directory " + TenantsRoot() +
                                               "/not-a-tenant: control: invalid tenant id: \"not-a-tenant\"")));
  auto t = OpenCopy(TenantCopy(orphan));
  EXPECT_EQ(t->QueryRow("SELECT value FROM seq WHERE id = 1").Int(0), 5);
  t->Close();
  EXPECT_FALSE(fs::exists(fs::path(backup_) / "tenants" / "0000000000000aaa"));

  Run();  // still on disk: its copy is kept
  EXPECT_TRUE(fs::exists(TenantCopy(orphan)));
}

TEST_P(SqliteBackupTest, ErasedTenantsCopiesArePruned) {
  std::string kept = NewTenant("kept"), gone = NewTenant("gone"), pending = NewTenant("pending");
  SetSeq(gone, 1);
  SetSeq(pending, 1);
  Run();
  ASSERT_TRUE(fs::exists(TenantCopy(gone)));
  ASSERT_TRUE(fs::exists(TenantCopy(pending)));
  // Entries that are files or not tenant IDs are left alone.
  std::ofstream(fs::path(backup_) / "tenants" / "README") << "x";
  fs::create_directories(fs::path(backup_) / "tenants" / "keep-me");

  control_->DeleteTenant(gone);
  manager_->Drop(gone);
  control_->DeleteTenant(pending);
  dialect_->FailDrops(1);
  EXPECT_THROW(manager_->Drop(pending), base::Error);  // storage stays; erase retry armed
  ASSERT_TRUE(manager_->ErasePending(pending));

  vn::testing::LogCapture logs;
  Run();
  EXPECT_FALSE(fs::exists(TenantCopy(gone).parent_path()));
  EXPECT_FALSE(fs::exists(TenantCopy(pending).parent_path()));
  EXPECT_TRUE(fs::exists(TenantCopy(kept)));
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: backup: pruned snapshot of erased tenant " + gone));
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: backup: pruned snapshot of erased tenant " + pending));
  // The pending tenant's storage is not copied as an orphan.
  EXPECT_THAT(logs.Lines(), ::testing::Not(Contains(HasSubstr("has no control row"))));
  EXPECT_TRUE(fs::exists(fs::path(backup_) / "tenants" / "README"));
  EXPECT_TRUE(fs::exists(fs::path(backup_) / "tenants" / "keep-me"));
}

TEST_P(SqliteBackupTest, TenantBeingDroppedIsSkipped) {
  std::string id = NewTenant("dropping"), other = NewTenant("other");
  SetSeq(id, 1);
  dialect_->HoldNextDrop();
  std::thread dropper([&] { manager_->Drop(id); });
  dialect_->WaitDropHeld();
  vn::testing::LogCapture logs;
  Run();
  dialect_->ReleaseDrop();
  dropper.join();
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: backup: tenant " + id +
                                     " is being erased; skipping: control: tenant is being dropped: \"" + id + "\""));
  EXPECT_FALSE(fs::exists(TenantCopy(id)));
  EXPECT_TRUE(fs::exists(TenantCopy(other)));
}

TEST_P(SqliteBackupTest, UnusableTenantIDIsSkipped) {
  control_->DB().Exec("INSERT INTO tenants (id, name, created_at) VALUES ('BAD', 'bad', 1)");
  vn::testing::LogCapture logs;
  Run();
  EXPECT_THAT(logs.Lines(), Contains("vigilnest: backup: tenant BAD has an unusable id in control.db; skipping: "
                                     "control: invalid tenant id: \"BAD\""));
  EXPECT_TRUE(fs::exists(fs::path(backup_) / "control.db"));
}

TEST_P(SqliteBackupTest, FailingTenantCopyEndsTheRun) {
  std::string id = NewTenant("t");
  // Something that is not a directory where the tenant's copy goes.
  fs::create_directories(fs::path(backup_) / "tenants");
  std::ofstream(fs::path(backup_) / "tenants" / id) << "x";
  EXPECT_EQ(ErrorText([&] { Run(); }), "control: backup tenant " + id + ": control: backup tenant dir: mkdir " +
                                           backup_ + "/tenants/" + id + ": not a directory");
}

// --- Refused backup directories -----------------------------------------------

TEST_P(BackupTest, BackupDirectoryThatIsAFileIsRefused) {
  fs::create_directories(fs::path(backup_).parent_path());
  std::ofstream(backup_) << "not a directory";
  EXPECT_EQ(ErrorText([&] { Run(); }), "control: backup dir: mkdir " + backup_ + ": not a directory");
  EXPECT_FALSE(fs::exists(fs::path(backup_).parent_path() / "control.db"));
}

TEST_P(SqliteBackupTest, BackupDirectoryInsideLiveDataIsRefused) {
  fs::create_directories(TenantsRoot());
  fs::path data = fs::canonical(DataDir());
  fs::path root = fs::canonical(TenantsRoot());
  fs::path scratch = fs::canonical(Scratch().Path());
  fs::path link = Scratch().Path() / "link-to-data";
  fs::create_directory_symlink(data, link);
  fs::path elsewhere = Scratch().Path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(root, elsewhere / "tenants");
  struct Case {
    std::string dir;
    const base::Error* want;
    std::string shown;  // the resolved directory the error names
  } cases[] = {
      {DataDir(), &ErrBackupInsideDataDir, data.string()},
      {DataDir() + "/", &ErrBackupInsideDataDir, data.string()},
      {DataDir() + "/backups/../backups/x", &ErrBackupInsideDataDir, (data / "backups/x").string()},
      {(link / "nightly").string(), &ErrBackupInsideDataDir, (data / "nightly").string()},
      {TenantsRoot() + "/0123456789abcdef", &ErrBackupOverlapsTenantsDir, (root / "0123456789abcdef").string()},
      {Scratch().Str(), &ErrBackupOverlapsTenantsDir, scratch.string()},
      {elsewhere.string(), &ErrBackupOverlapsTenantsDir, (scratch / "elsewhere").string()},
  };
  // The data directory of these tests holds only control.db; the tenants
  // root lies beside it, under the scratch directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    bool existed = fs::exists(c.dir);
    try {
      Backup(*control_, *manager_, c.dir, DataDir());
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(*c.want)) << e.what();
      EXPECT_EQ(std::string(e.what()), c.want->Message() + ": \"" + c.shown + "\"");
    }
    if (!existed) {
      EXPECT_FALSE(fs::exists(c.dir));
    }
  }
  EXPECT_FALSE(fs::exists(data / "backups"));
  EXPECT_FALSE(fs::exists(data / "nightly"));
  // A sibling whose name merely starts like the data directory is fine.
  Backup(*control_, *manager_, DataDir() + "-backup", DataDir());
  EXPECT_TRUE(fs::exists(DataDir() + "-backup/control.db"));
}

TEST_P(BackupTest, BackupDirectoryThatIsNotWritableIsRefused) {
  std::string dir;
  if (::geteuid() != 0) {
    dir = backup_;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  } else if (::access("/proc/sys", W_OK) != 0) {
    dir = "/proc/sys";  // read-only even for root
  } else {
    GTEST_SKIP() << "no directory here is read-only for root";
  }
  std::string err = ErrorText([&] { Backup(*control_, *manager_, dir, DataDir()); });
  EXPECT_THAT(err, ::testing::StartsWith("control: backup dir: write into " + dir + ": "));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "control.db"));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "control.db.tmp"));
  if (dir == backup_) fs::permissions(dir, fs::perms::owner_all);
}

VN_INSTANTIATE_ENGINES(BackupTest);
INSTANTIATE_TEST_SUITE_P(Engines, SqliteBackupTest, ::testing::Values(vn::testing::Engine::kSqlite),
                         vn::testing::EngineName);

}  // namespace
}  // namespace vn::control
