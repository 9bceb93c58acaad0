/*
 * Tests the SQLite dialect: its fixed answers, how it builds DSNs, how it opens files under
 * awkward directory names, row locks across handles, column lookups, snapshots and their temporary
 * files, file and directory modes under different umasks and an environment variable, how tenant
 * ids are confined to the root, dropping tenants, and the per-scope notifiers that Close wakes.
 * The fixture gives each test its own temporary directory and dialect. It forces the umask to 022
 * for the test and puts the previous umask back afterwards.
 */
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
#include "dialect/sqlite_conn_internal.h"

namespace vn::dialect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than any wake-up takes; reached only when one is lost.
constexpr auto kWakeWithin = 30s;

constexpr const char* kPragmas = "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(ON)";

// Masks with 07777 so the comparison covers the setuid, setgid and sticky bits too. A failed stat
// is recorded as a test failure and the zeroed struct yields 0.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  // A null value unsets the variable for the test instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Always unsets on exit and never restores an earlier value, so the variable is absent after
  // every test that uses this.
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Keeps the caller's pointer, so the name must outlive the object; string literals do here.
  const char* name_;
};

class SqliteDialectTest : public ::testing::Test {
 protected:
  // SetUp fixes a known umask for the test, and TearDown puts back the process's umask, because
  // one test changes it in a loop.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Not created by the fixture, so tests can see OpenTenant create it as 0700 and refused ids
  // leave it absent.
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
  // A trailing slash on the root does not produce a doubled separator.
  EXPECT_EQ(d_->TenantDir("/data/tenants/", "t1"), "/data/tenants/t1");
}

struct DSNCase {
  std::string dir;
  std::string name;
  std::string want_path;
};

// Only %, ? and # are percent-encoded. For example "/data/%25" becomes "/data/%2525": the % turns
// into %25 and the "25" after it is kept. Spaces and non-ASCII text pass through, a trailing slash
// is dropped and relative directories stay relative.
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
  // The name holds every escaped character plus "%41", which a decoder would turn into "A". A
  // double decode, or a name cut short at ? or #, would therefore show up in the listing.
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
    // A missing id throws ErrNoRows rather than locking nothing quietly.
    EXPECT_THROW_IS(d_->LockRow(tx, "seq", "id", 2), ErrNoRows);
    tx.Rollback();
  }
  {
    Tx tx = db->Begin();
    EXPECT_NO_THROW(d_->LockRow(tx, "seq", "id", 1));
    tx.Commit();
  }
  // Locking changes nothing: there is still one row, and n is still 10.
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
  // While this transaction holds the lock, the other handle cannot write even a different row (id
  // 2), because SQLite's write lock covers the whole file.
  d_->LockRow(tx, "seq", "id", 1);
  // Without a busy timeout the other handle is told at once that the file
  // is locked, rather than waiting for the commit.
  b->Exec("PRAGMA busy_timeout = 0");
  try {
    b->Exec("INSERT INTO seq VALUES (2)");
    ADD_FAILURE() << "wrote past the row lock";
  } catch (const base::Error& e) {
    EXPECT_TRUE(internal::IsSqliteBusy(e)) << e.what();
  }
  tx.Commit();
  // Once the transaction commits, the same insert goes through, giving a count of 2.
  b->Exec("INSERT INTO seq VALUES (2)");
  EXPECT_EQ(a->QueryRow("SELECT COUNT(*) FROM seq").Int(0), 2);
}

TEST_F(SqliteDialectTest, HasColumn) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "cols"));
  db->Exec("CREATE TABLE alerts (id TEXT, state TEXT)");
  EXPECT_TRUE(d_->HasColumn(*db, "alerts", "state"));
  EXPECT_FALSE(d_->HasColumn(*db, "alerts", "missing"));
  // A missing table yields false instead of an error.
  EXPECT_FALSE(d_->HasColumn(*db, "no_such_table", "state"));
  Tx tx = db->Begin();
  // HasColumn takes an open transaction as well as the database handle.
  EXPECT_TRUE(d_->HasColumn(tx, "alerts", "id"));
}

TEST_F(SqliteDialectTest, SnapshotReplacesDestinationAndStaleTemp) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "live"));
  db->Exec("CREATE TABLE t (x TEXT)");
  db->Exec("INSERT INTO t VALUES ('kept')");
  // The apostrophe in the directory name checks that the destination path is quoted correctly.
  fs::path backups = dir_.Path() / "it's backups";
  fs::create_directories(backups);
  fs::path dest = backups / "control.db";
  std::ofstream(dest) << "previous snapshot";
  // The stale temporary entry is a non-empty directory, so Snapshot must remove it recursively
  // before it can write its own temporary file.
  fs::create_directories(backups / "control.db.tmp" / "junk");
  std::ofstream(backups / "control.db.tmp" / "junk" / "f") << "stale";

  d_->Snapshot(*db, dest.string());

  EXPECT_FALSE(fs::exists(backups / "control.db.tmp"));
  // The snapshot is owner-only even though the umask is 022.
  EXPECT_EQ(ModeOf(dest), 0600u);
  // This DSN names backups/control.db, the same file as dest.
  auto copy = d_->Open(d_->DSN(backups.string(), "control"));
  EXPECT_EQ(copy->QueryRow("SELECT x FROM t").Text(0), "kept");
  // The live handle goes on working.
  db->Exec("INSERT INTO t VALUES ('after')");
}

TEST_F(SqliteDialectTest, SnapshotFailureLeavesDestinationAlone) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "live"));
  // The parent directory does not exist, so Snapshot throws and leaves nothing at dest.
  fs::path dest = dir_.Path() / "missing-dir" / "control.db";
  EXPECT_THROW(d_->Snapshot(*db, dest.string()), base::Error);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(SqliteDialectTest, FailedCopyLeavesNoTemporaryFile) {
  auto db = d_->Open(d_->DSN(dir_.Str(), "live"));
  db->Exec("CREATE TABLE t (x TEXT)");
  fs::path dest = dir_.Path() / "control.db";
  std::ofstream(dest) << "previous snapshot";
  // The copy itself fails (the handle is closed) after the temporary file
  // was made for it.
  db->Close();
  // The closed handle surfaces as ErrDatabaseClosed. The temporary file is gone and the old
  // destination keeps its exact bytes.
  EXPECT_THROW_IS(d_->Snapshot(*db, dest.string()), ErrDatabaseClosed);
  EXPECT_FALSE(fs::exists(dir_.Path() / "control.db.tmp"));
  std::ifstream in(dest);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "previous snapshot");
}

TEST_F(SqliteDialectTest, DatabaseFilesArePrivateWhateverTheUmask) {
  // Without narrowing, a umask of 0 would leave new files group- and world-readable.
  for (mode_t umask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(umask);
    ::umask(umask);
    // to_string prints decimal, so umask 022 gives "control18" and umask 0 gives "control0".
    const std::string name = "control" + std::to_string(umask);
    auto db = d_->Open(d_->DSN(dir_.Str(), name));
    db->Exec("CREATE TABLE t (x TEXT)");
    db->Exec("INSERT INTO t VALUES ('secret')");
    // While the database is open in WAL mode all three files exist.
    for (const char* suffix : {".db", ".db-wal", ".db-shm"}) {
      EXPECT_EQ(ModeOf(dir_.Path() / (name + suffix)), 0600u) << suffix;
    }
    db->Close();
  }
}

TEST_F(SqliteDialectTest, ExistingDatabaseFilesAreNarrowed) {
  // Open narrows files that already exist to 0600, including a leftover -shm. For example, 0644 is
  // decimal 420, which gives "db420".
  for (mode_t before : {mode_t{0644}, mode_t{0666}, mode_t{0640}, mode_t{0604}, mode_t{0600}}) {
    SCOPED_TRACE(before);
    const std::string name = "db" + std::to_string(before);
    fs::path file = dir_.Path() / (name + ".db");
    fs::path shm = dir_.Path() / (name + ".db-shm");  // as a crash would leave it
    for (const fs::path& p : {file, shm}) {
      std::ofstream(p).close();
      ASSERT_EQ(::chmod(p.c_str(), before), 0);
    }
    auto db = d_->Open(d_->DSN(dir_.Str(), name));
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ModeOf(shm), 0600u);
    db->Exec("CREATE TABLE t (x)");
    db->Close();
  }
}

TEST_F(SqliteDialectTest, OpenTenantCreatesOwnerOnlyDirectoryAndFiles) {
  // With the variable unset, both the tenant directory and the root it creates are owner-only.
  ScopedEnv env("VIGILNEST_TENANT_DIR_GROUP_READ", nullptr);
  auto scope = d_->OpenTenant(Root(), "t1");
  EXPECT_EQ(ModeOf(fs::path(Root()) / "t1"), 0700u);
  EXPECT_EQ(ModeOf(Root()), 0700u);
  EXPECT_EQ(scope->TenantID(), "t1");
  EXPECT_EQ(scope->Dialect().Name(), "sqlite");
  scope->DB().Exec("CREATE TABLE t (x)");
  for (const char* file : {"vigilnest.db", "vigilnest.db-wal", "vigilnest.db-shm"}) {
    EXPECT_EQ(ModeOf(fs::path(Root()) / "t1" / file), 0600u) << file;
  }
  scope->Close();
}

TEST_F(SqliteDialectTest, GroupReadOnlyForExactlyOne) {
  struct Case {
    const char* value;
    const char* tenant;
    unsigned dir_mode, file_mode;
  } cases[] = {{"1", "g", 0750, 0640}, {"true", "h", 0700, 0600}, {"0", "i", 0700, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("VIGILNEST_TENANT_DIR_GROUP_READ", c.value);
    auto scope = d_->OpenTenant(Root(), c.tenant);
    scope->DB().Exec("CREATE TABLE t (x)");
    EXPECT_EQ(ModeOf(fs::path(Root()) / c.tenant), c.dir_mode);
    for (const char* file : {"vigilnest.db", "vigilnest.db-wal", "vigilnest.db-shm"}) {
      EXPECT_EQ(ModeOf(fs::path(Root()) / c.tenant / file), c.file_mode) << file;
    }
    scope->Close();
  }
}

TEST_F(SqliteDialectTest, TenantIDsOutsideTheRootAreRefused) {
  // Ids that are empty, are dot or dot-dot, or still contain a separator after cleaning are
  // refused by both OpenTenant and DropTenant.
  for (const char* id : {"", ".", "..", "a/b", "../x", "x/..", "a/b/../c"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW_IS(d_->OpenTenant(Root(), id), ErrTenantOutsideRoot);
    EXPECT_THROW_IS(d_->DropTenant(Root(), id), ErrTenantOutsideRoot);
  }
  // The thrown message appends the id, quoted and escaped, so a newline appears as \n. The bare
  // error value has no suffix.
  EXPECT_THROW_MSG(d_->OpenTenant(Root(), "a/b"),
                   "dialect: tenant storage resolved outside the tenants root: \"a/b\"");
  EXPECT_THROW_MSG(d_->DropTenant(Root(), "a/b\n"),
                   "dialect: tenant storage resolved outside the tenants root: \"a/b\\n\"");
  EXPECT_EQ(std::string(ErrTenantOutsideRoot.what()), "dialect: tenant storage resolved outside the tenants root");
  // A refused id never causes the root to be created.
  EXPECT_FALSE(fs::exists(Root()));
}

TEST_F(SqliteDialectTest, SeparatorsThatCleanAwayAreAccepted) {
  // The joined path is cleaned first: these still name one entry under the root.
  d_->OpenTenant(Root(), "/abs")->Close();
  EXPECT_TRUE(fs::exists(fs::path(Root()) / "abs" / "vigilnest.db"));
  d_->OpenTenant(Root(), "x/../y")->Close();
  EXPECT_TRUE(fs::exists(fs::path(Root()) / "y" / "vigilnest.db"));
  // DropTenant cleans the id the same way, so "x/../y" removes y.
  d_->DropTenant(Root(), "x/../y");
  EXPECT_FALSE(fs::exists(fs::path(Root()) / "y"));
}

TEST_F(SqliteDialectTest, DropTenant) {
  // Dropping a tenant that never existed is not an error.
  EXPECT_NO_THROW(d_->DropTenant(Root(), "never-existed"));
  auto scope = d_->OpenTenant(Root(), "t1");
  scope->DB().Exec("CREATE TABLE t (x)");
  scope->Close();
  d_->OpenTenant(Root(), "t2")->Close();
  d_->DropTenant(Root(), "t1");
  EXPECT_FALSE(fs::exists(fs::path(Root()) / "t1"));
  // Dropping one tenant leaves the other tenants' files in place.
  EXPECT_TRUE(fs::exists(fs::path(Root()) / "t2" / "vigilnest.db"));
}

TEST_F(SqliteDialectTest, ScopeNotifiers) {
  auto scope = d_->OpenTenant(Root(), "t1");
  Notifier& alerts = scope->Notifier("alerts");
  // Notifier returns the same object for a given stream name and a different one for each other
  // name.
  EXPECT_EQ(&alerts, &scope->Notifier("alerts"));
  EXPECT_NE(&alerts, &scope->Notifier("logs"));
  // The signal from Wait closes on the next Notify of that stream only.
  auto s = alerts.Wait();
  scope->Notifier("logs").Notify();
  EXPECT_FALSE(s->IsClosed());
  alerts.Notify();
  EXPECT_TRUE(s->IsClosed());
}

TEST_F(SqliteDialectTest, CloseWakesEveryWaiterOfEveryStream) {
  auto scope = d_->OpenTenant(Root(), "t1");
  const char* streams[] = {"alerts", "logs", "custom"};
  std::vector<std::thread> waiters;
  // Each waiter's own verdict: a wake-up Close forgot shows as a timeout.
  bool woken[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    auto signal = scope->Notifier(streams[i]).Wait();
    // The signal is captured by value so it outlives the loop. WaitUntil returns true when the
    // signal is woken, and false when kWakeWithin passes first. Each thread writes only its own
    // slot, and the slots are read after join.
    waiters.emplace_back([signal, &woken, i] { woken[i] = signal->WaitUntil(base::Signal::Clock::now() + kWakeWithin); });
  }
  scope->Close();
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(woken[i]) << streams[i];
  // Closing again repeats the outcome and the handle stays closed.
  EXPECT_NO_THROW(scope->Close());
  // After Close, any use of the database throws ErrDatabaseClosed.
  EXPECT_THROW_IS(scope->DB().Exec("SELECT 1"), ErrDatabaseClosed);
}

}  // namespace
}  // namespace vn::dialect
