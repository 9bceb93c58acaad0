#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/errors.h"
#include "testing/temp_dir.h"
#include "dialect/dialect.h"

namespace vn::dialect {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPragmas = "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(ON)";

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class SqliteDialectTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::string Root() const { return (dir_.Path() / "tenants").string(); }

  vn::testing::TempDir dir_;
  std::shared_ptr<const Dialect> d_ = NewSqliteDialect();
  mode_t old_umask_ = 022;
};

TEST_F(SqliteDialectTest, Basics) {
  EXPECT_EQ(d_->Name(), "sqlite");
  EXPECT_TRUE(d_->SupportsReturning());
  EXPECT_TRUE(d_->TransactionalDDL());
  EXPECT_EQ(d_->TenantDir("/data/tenants", "t1"), "/data/tenants/t1");
  EXPECT_EQ(d_->TenantDir("/data/tenants/", "t1"), "/data/tenants/t1");
}

struct DSNCase {
  std::string dir;
  std::string name;
  std::string want_path;
};

TEST_F(SqliteDialectTest, DSNEscapesOnlyPercentQuestionAndHash) {
  const DSNCase cases[] = {
      {"/var/lib/vigilnest", "control", "/var/lib/vigilnest/control.db"},
      {"/var/lib/vigilnest/", "control", "/var/lib/vigilnest/control.db"},
      {"/data/a%b?c#d", "control", "/data/a%25b%3Fc%23d/control.db"},
      {"/data/%25", "x", "/data/%2525/x.db"},
      {"/data/with space/données", "vigilnest", "/data/with space/données/vigilnest.db"},
      {"rel/dir", "control", "rel/dir/control.db"},
  };
  for (const DSNCase& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(d_->DSN(c.dir, c.name), "file:" + c.want_path + kPragmas);
  }
}

TEST_F(SqliteDialectTest, OpenCreatesTheFileNamedByTheDirectory) {
  fs::path odd = dir_.Path() / "we%ird?dir#x é %41";
  fs::create_directories(odd);
  auto db = d_->Open(d_->DSN(odd.string(), "control"));
  db->Exec("CREATE TABLE t (x)");
  EXPECT_TRUE(fs::exists(odd / "control.db"));
  // Nothing was created under a decoded or truncated name.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_.Path())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"we%ird?dir#x é %41"});
}

TEST_F(SqliteDialectTest, LockRow) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "lock"));
  db->Exec("CREATE TABLE seq (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  db->Exec("INSERT INTO seq VALUES (1, 10)");
  {
    Tx tx = db->Begin();
    EXPECT_THROW_IS(d_->LockRow(tx, "seq", "id", 2), ErrNoRows);
    tx.Rollback();
  }
  {
    Tx tx = db->Begin();
    EXPECT_NO_THROW(d_->LockRow(tx, "seq", "id", 1));
    tx.Commit();
  }
  Row r = db->QueryRow("SELECT id, n FROM seq");
  EXPECT_EQ(r.Int("id"), 1);
  EXPECT_EQ(r.Int("n"), 10);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM seq").Int(0), 1);
}

TEST_F(SqliteDialectTest, LockRowTakesTheWriteLockAcrossHandles) {
  auto a = d_->Open(d_->DSN(dir_.Str(), "shared"));
  a->Exec("CREATE TABLE seq (id INTEGER PRIMARY KEY)");
  a->Exec("INSERT INTO seq VALUES (1)");
  auto b = d_->Open(d_->DSN(dir_.Str(), "shared"));
  Tx tx = a->Begin();
  d_->LockRow(tx, "seq", "id", 1);
  std::atomic<bool> written{false};
  std::thread other([&] {
    // Waits on the busy timeout until the lock holder commits.
    b->Exec("INSERT INTO seq VALUES (2)");
    written.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load());
  tx.Commit();
  other.join();
  EXPECT_TRUE(written.load());
}

TEST_F(SqliteDialectTest, HasColumn) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "cols"));
  db->Exec("CREATE TABLE alerts (id TEXT, state TEXT)");
  EXPECT_TRUE(d_->HasColumn(*db, "alerts", "state"));
  EXPECT_FALSE(d_->HasColumn(*db, "alerts", "missing"));
  EXPECT_FALSE(d_->HasColumn(*db, "no_such_table", "state"));
  Tx tx = db->Begin();
  EXPECT_TRUE(d_->HasColumn(tx, "alerts", "id"));
}

TEST_F(SqliteDialectTest, SnapshotReplacesDestinationAndStaleTemp) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "live"));
  db->Exec("CREATE TABLE t (x TEXT)");
  db->Exec("INSERT INTO t VALUES ('kept')");
  fs::path backups = dir_.Path() / "it's backups";
  fs::create_directories(backups);
  fs::path dest = backups / "control.db";
  std::ofstream(dest) << "previous snapshot";
  fs::create_directories(backups / "control.db.tmp" / "junk");
  std::ofstream(backups / "control.db.tmp" / "junk" / "f") << "stale";

  d_->Snapshot(*db, dest.string());

  EXPECT_FALSE(fs::exists(backups / "control.db.tmp"));
  EXPECT_EQ(ModeOf(dest), 0600u);
  auto copy = d_->Open(d_->DSN(backups.string(), "control"));
  EXPECT_EQ(copy->QueryRow("SELECT x FROM t").Text(0), "kept");
  // The live handle goes on working.
  db->Exec("INSERT INTO t VALUES ('after')");
}

TEST_F(SqliteDialectTest, SnapshotFailureLeavesDestinationAlone) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "live"));
  fs::path dest = dir_.Path() / "missing-dir" / "control.db";
  EXPECT_THROW(d_->Snapshot(*db, dest.string()), base::Error);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(SqliteDialectTest, OpenTenantCreatesOwnerOnlyDirectory) {
  ScopedEnv env("VIGILNEST_TENANT_DIR_GROUP_READ", nullptr);
  auto scope = d_->OpenTenant(Root(), "t1");
  EXPECT_TRUE(fs::exists(fs::path(Root()) / "t1" / "vigilnest.db"));
  EXPECT_EQ(ModeOf(fs::path(Root()) / "t1"), 0700u);
  EXPECT_EQ(ModeOf(Root()), 0700u);
  EXPECT_EQ(scope->TenantID(), "t1");
  EXPECT_EQ(scope->Dialect().Name(), "sqlite");
  scope->DB().Exec("CREATE TABLE t (x)");
  scope->Close();
}

TEST_F(SqliteDialectTest, GroupReadOnlyForExactlyOne) {
  {
    ScopedEnv env("VIGILNEST_TENANT_DIR_GROUP_READ", "1");
    d_->OpenTenant(Root(), "g")->Close();
    EXPECT_EQ(ModeOf(fs::path(Root()) / "g"), 0750u);
  }
  {
    ScopedEnv env("VIGILNEST_TENANT_DIR_GROUP_READ", "true");
    d_->OpenTenant(Root(), "h")->Close();
    EXPECT_EQ(ModeOf(fs::path(Root()) / "h"), 0700u);
  }
}

TEST_F(SqliteDialectTest, TenantIDsOutsideTheRootAreRefused) {
  for (const char* id : {"", ".", "..", "a/b", "../x", "x/..", "a/b/../c"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW_IS(d_->OpenTenant(Root(), id), ErrTenantOutsideRoot);
    EXPECT_THROW_IS(d_->DropTenant(Root(), id), ErrTenantOutsideRoot);
  }
  EXPECT_THROW_MSG(d_->OpenTenant(Root(), "a/b"),
                   "dialect: tenant storage resolved outside the tenants root: \"a/b\"");
  EXPECT_THROW_MSG(d_->DropTenant(Root(), "a/b\n"),
                   "dialect: tenant storage resolved outside the tenants root: \"a/b\\n\"");
  EXPECT_EQ(std::string(ErrTenantOutsideRoot.what()), "dialect: tenant storage resolved outside the tenants root");
  EXPECT_FALSE(fs::exists(Root()));
}

TEST_F(SqliteDialectTest, SeparatorsThatCleanAwayAreAccepted) {
  // The joined path is cleaned first: these still name one entry under the root.
  d_->OpenTenant(Root(), "/abs")->Close();
  EXPECT_TRUE(fs::exists(fs::path(Root()) / "abs" / "vigilnest.db"));
  d_->OpenTenant(Root(), "x/../y")->Close();
  EXPECT_TRUE(fs::exists(fs::path(Root()) / "y" / "vigilnest.db"));
  d_->DropTenant(Root(), "x/../y");
  EXPECT_FALSE(fs::exists(fs::path(Root()) / "y"));
}

TEST_F(SqliteDialectTest, DropTenant) {
  EXPECT_NO_THROW(d_->DropTenant(Root(), "never-existed"));
  auto scope = d_->OpenTenant(Root(), "t1");
  scope->DB().Exec("CREATE TABLE t (x)");
  scope->Close();
  d_->OpenTenant(Root(), "t2")->Close();
  d_->DropTenant(Root(), "t1");
  EXPECT_FALSE(fs::exists(fs::path(Root()) / "t1"));
  EXPECT_TRUE(fs::exists(fs::path(Root()) / "t2" / "vigilnest.db"));
}

TEST_F(SqliteDialectTest, ScopeNotifiers) {
  auto scope = d_->OpenTenant(Root(), "t1");
  Notifier& alerts = scope->Notifier("alerts");
  EXPECT_EQ(&alerts, &scope->Notifier("alerts"));
  EXPECT_NE(&alerts, &scope->Notifier("logs"));
  auto s = alerts.Wait();
  scope->Notifier("logs").Notify();
  EXPECT_FALSE(s->IsClosed());
  alerts.Notify();
  EXPECT_TRUE(s->IsClosed());
}

TEST_F(SqliteDialectTest, CloseWakesEveryWaiterOfEveryStream) {
  auto scope = d_->OpenTenant(Root(), "t1");
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (const char* stream : {"alerts", "logs", "custom"}) {
    auto signal = scope->Notifier(stream).Wait();
    waiters.emplace_back([signal, &woken] {
      signal->Wait();
      woken.fetch_add(1);
    });
  }
  scope->Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  // Closing again repeats the outcome and the handle stays closed.
  EXPECT_NO_THROW(scope->Close());
  EXPECT_THROW_IS(scope->DB().Exec("SELECT 1"), ErrDatabaseClosed);
}

}  // namespace
}  // namespace vn::dialect
