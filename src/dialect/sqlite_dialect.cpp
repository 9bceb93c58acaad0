#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/files.h"
#include "dialect/dialect_internal.h"
#include "dialect/sqlite_conn_internal.h"

namespace vn::dialect {
namespace internal {
namespace {

constexpr auto kWarmDeadline = std::chrono::seconds(5);
constexpr auto kWarmPause = std::chrono::milliseconds(1);
constexpr const char* kGroupReadEnv = "VIGILNEST_TENANT_DIR_GROUP_READ";

// Writes `%`, `?` and `#` as %25, %3F and %23, in one pass, so the path
// survives inside a file: connection string; nothing else is escaped.
std::string uriPathEscaper(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The tenant's directory: `root` joined with the ID, which must name an entry
// directly under the cleaned root.
std::string containedTenantDir(std::string_view root, std::string_view tenant_id) {
  std::string dir = JoinPath(root, tenant_id);
  if (DirOf(dir) != CleanPath(root)) throw OutsideRootError(tenant_id);
  return dir;
}

bool isBusy(const base::Error& err) { return IsSqliteBusy(err); }

// Runs a first statement so a busy database (another process mid-recovery,
// an exclusive lock) is waited out here rather than failing the first real
// statement. On failure the handle is closed and the error rethrown as is.
void warmConnection(Database& db) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      db.Exec("SELECT 1");
      return;
    } catch (const base::Error& e) {
      if (!isBusy(e) || std::chrono::steady_clock::now() - start >= kWarmDeadline) {
        try {
          db.Close();
        } catch (const base::Error& close_error) {
          // The warm-up error is the one worth reporting.
          base::Log("dialect: close database after failed first statement: {}", close_error.what());
        }
        throw;
      }
    }
    std::this_thread::sleep_for(kWarmPause);
  }
}

// Flushes what is written to `path`, a file or a directory, to the disk.
void syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::OSError("open", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  // Opened read-only: a failed close cannot lose anything fsync did not.
  ::close(fd);
  if (rc != 0) throw base::OSError("fsync", path, err);
}

// Restricts `tmp` to its owner, then moves it over `dest` in one step, so
// `dest` holds either its previous content or the complete new one, also
// after a crash: the copy and its directory are flushed before the rename
// (else a crash could leave `dest` naming a file whose blocks were never
// written), and both again after it, so the new name itself survives. Both
// names are in one directory.
void renameOwnerOnly(const std::string& tmp, const std::string& dest) {
  if (::chmod(tmp.c_str(), 0600) != 0) throw base::OSError("chmod", tmp, errno);
  const std::string dir = DirOf(dest);
  syncPath(tmp);
  syncPath(dir);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) throw base::OSError("rename", tmp + " " + dest, errno);
  syncPath(dest);
  syncPath(dir);
}

// Makes `tmp` an empty file that only its owner may read, after removing
// whatever was there, so a copy written into it is never readable by
// others, not even before renameOwnerOnly; VACUUM INTO accepts an empty
// target file. Answers `tmp`.
std::string emptyOwnerOnlyFile(const std::string& tmp) {
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  if (ec) throw base::OSError("remove", tmp, ec.value());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw base::OSError("create", tmp, errno);
  ::close(fd);
  return tmp;
}

// A copy that failed half way is of no use. The snapshot's own error is
// what the caller hears, so a failure to remove the copy is only logged
// (the next snapshot to this path removes it anyway).
void removeFailedCopy(const std::string& tmp) {
  std::error_code rm;
  std::filesystem::remove(tmp, rm);
  if (rm) base::Log("dialect: snapshot: remove {}: {}", tmp, base::ErrnoText(rm.value()));
}

bool groupMayRead() {
  const char* v = std::getenv(kGroupReadEnv);
  return v != nullptr && std::string_view(v) == "1";
}

mode_t TenantDirMode() { return groupMayRead() ? 0750 : 0700; }

// A group that may enter a tenant's directory may read its store too;
// otherwise the store is the daemon's alone, like control.db.
mode_t TenantFileMode() { return groupMayRead() ? 0640 : kDatabaseFileMode; }

class sqliteScope final : public TenantScope {
 public:
  sqliteScope(std::shared_ptr<const dialect::Dialect> dialect, std::unique_ptr<Database> db, std::string tenant_id)
      : dialect_(std::move(dialect)), db_(std::move(db)), tenant_id_(std::move(tenant_id)) {}

  sqliteScope(const sqliteScope&) = delete;
  sqliteScope& operator=(const sqliteScope&) = delete;

  ~sqliteScope() override {
    try {
      Close();
    } catch (...) {
      base::Log("dialect: close tenant {}: {}", tenant_id_, base::FromCurrentException().what());
    }
  }

  void Close() override {
    close_.Run([this] { db_->Close(); }, [this] { wakeAll(); });
  }

  Database& DB() override { return *db_; }

  const dialect::Dialect& Dialect() const override { return *dialect_; }

  dialect::Notifier& Notifier(std::string_view stream) override {
    std::lock_guard lock(mu_);
    auto it = notifiers_.find(stream);
    if (it == notifiers_.end()) {
      it = notifiers_.emplace(std::string(stream), std::make_unique<inProcessNotifier>()).first;
    }
    return *it->second;
  }

  const std::string& TenantID() const override { return tenant_id_; }

 private:
  // Notifies every notifier once, holding the scope mutex (lock order:
  // scope, then notifier).
  void wakeAll() {
    std::lock_guard lock(mu_);
    for (auto& [name, n] : notifiers_) n->Notify();
  }

  const std::shared_ptr<const dialect::Dialect> dialect_;
  const std::unique_ptr<Database> db_;
  const std::string tenant_id_;

  // Its lock is taken before mu_.
  CloseOnce close_;

  std::mutex mu_;
  // Never shrinks: a notifier lives as long as the scope.
  std::map<std::string, std::unique_ptr<inProcessNotifier>, std::less<>> notifiers_ VN_GUARDED_BY(mu_);
};

class sqliteDialect final : public Dialect {
 public:
  std::string DSN(std::string_view data_dir, std::string_view name) const override {
    std::string file = JoinPath(data_dir, std::string(name) + ".db");
    return fmt::format("file:{}?_pragma=journal_mode(WAL)&_pragma=busy_timeout({})&_pragma=foreign_keys(ON)",
                       uriPathEscaper(file), kSqliteBusyTimeoutMs);
  }

  void DropTenant(std::string_view root, std::string_view tenant_id) const override {
    std::string dir = containedTenantDir(root, tenant_id);
    std::error_code ec;
    // A file that vanishes during the walk (SQLite deletes a store's -wal and
    // -shm files when its last connection closes) interrupts the walk with
    // "no such file": that is the goal, so walk again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ec.clear();
      std::filesystem::remove_all(dir, ec);
      if (ec != std::errc::no_such_file_or_directory) break;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) throw base::Wrapf(base::OSError("remove", dir, ec.value()), "dialect: drop tenant {}", tenant_id);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      throw base::Errorf("dialect: drop tenant {}: storage still present at {} after erase", tenant_id, dir);
    }
    int err = errno;
    if (err == ENOENT) return;
    throw base::Wrapf(base::OSError("lstat", dir, err), "dialect: drop tenant {}: could not confirm erase of {}",
                      tenant_id, dir);
  }

  bool HasColumn(Executor& db, std::string_view table, std::string_view column) const override {
    Row row = db.QueryRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column});
    return row.Int(0) > 0;
  }

  bool IsUniqueViolation(const base::Error* err) const override {
    return err != nullptr && IsSqliteUniqueViolation(*err);
  }

  void LockRow(Tx& tx, std::string_view table, std::string_view key_column, const Value& key) const override {
    // A no-op write takes the database's write lock for the rest of the
    // transaction.
    std::string sql = fmt::format("UPDATE {} SET {} = {} WHERE {} = ?", table, key_column, key_column, key_column);
    ExecResult r = tx.Exec(sql, std::span<const Value>(&key, 1));
    if (r.rows_affected == 0) throw ErrNoRows;
  }

  std::string_view Name() const override { return "sqlite"; }

  std::unique_ptr<Database> Open(std::string_view dsn) const override { return open(dsn, kDatabaseFileMode); }

  std::unique_ptr<TenantScope> OpenTenant(std::string_view root, std::string_view tenant_id) const override {
    std::string dir = containedTenantDir(root, tenant_id);
    base::MakeDirs(dir, TenantDirMode());
    std::unique_ptr<Database> db = open(DSN(dir, "vigilnest"), TenantFileMode());
    return std::make_unique<sqliteScope>(shared_from_this(), std::move(db), std::string(tenant_id));
  }

  std::string Rebind(std::string_view query) const override { return std::string(query); }

  void Snapshot(Database& db, std::string_view dest) const override {
    const std::string target(dest);
    const std::string tmp = emptyOwnerOnlyFile(target + ".tmp");
    try {
      db.Exec("VACUUM INTO ?", {tmp});
      renameOwnerOnly(tmp, target);
    } catch (const base::Error&) {
      removeFailedCopy(tmp);
      throw;
    }
  }

  void SnapshotFile(std::string_view path, std::string_view dest, const base::Context& ctx) const override {
    const std::string target(dest);
    const std::string tmp = emptyOwnerOnlyFile(target + ".tmp");
    try {
      VacuumFileInto(std::string(path), tmp, ctx);
      renameOwnerOnly(tmp, target);
    } catch (const base::Error&) {
      removeFailedCopy(tmp);
      throw;
    }
  }

  bool SupportsReturning() const override { return true; }

  std::string TenantDir(std::string_view root, std::string_view tenant_id) const override {
    return JoinPath(root, tenant_id);
  }

  bool TransactionalDDL() const override { return true; }

 private:
  static std::unique_ptr<Database> open(std::string_view dsn, mode_t file_mode) {
    auto db = std::make_unique<Database>(NewSqliteConnector(dsn, file_mode));
    warmConnection(*db);
    return db;
  }
};

}  // namespace
}  // namespace internal

std::shared_ptr<const Dialect> NewSqliteDialect() { return std::make_shared<internal::sqliteDialect>(); }

}  // namespace vn::dialect
