#include "control/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "dialect/dialect.h"
#include "store/store.h"

namespace vn::control {

const base::Error ErrBackupInsideDataDir =
    base::Error::Sentinel("control: backup directory lies inside the data directory");
const base::Error ErrBackupOverlapsTenantsDir =
    base::Error::Sentinel("control: backup directory overlaps the tenants directory");

namespace fs = std::filesystem;

namespace {

constexpr mode_t kBackupDirMode = 0700;
constexpr std::string_view kStoreFile = "vigilnest.db";

// Creates `dir` and its missing parents with the backup mode, then flushes
// the entry of every directory it created, so that after a crash the copies
// written below (each flushed by the snapshot itself) are still reachable
// by their paths. Throws base::OSError.
void makeDurableDirs(const fs::path& dir) {
  // The directories about to be created, deepest first.
  std::vector<fs::path> created;
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec) || ec) break;
    created.push_back(p);
    if (p == p.parent_path()) break;
  }
  base::MakeDirs(dir.string(), kBackupDirMode);
  // Each new directory's entry lives in its parent.
  for (const fs::path& p : created) {
    fs::path parent = p.parent_path();
    base::SyncDir(parent.empty() ? "." : parent.string());
  }
}

// `p` made absolute, with the symbolic links of its existing leading part
// resolved and the rest cleaned lexically, without a trailing separator.
fs::path resolved(const std::string& p) {
  fs::path out = fs::weakly_canonical(fs::absolute(p));
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out;
}

// True when `child` is `parent` or lies below it, element by element.
bool within(const fs::path& child, const fs::path& parent) {
  auto [p, c] = std::mismatch(parent.begin(), parent.end(), child.begin(), child.end());
  return p == parent.end();
}

// The names of the entries of `dir` that are directories themselves (a
// symbolic link is not followed), sorted. nullopt when `dir` does not exist;
// other read failures throw base::OSError.
std::optional<std::vector<std::string>> subdirectories(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) throw base::OSError("read", dir.string(), ec.value());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Existence { kYes, kNo, kUnknown };

Existence existence(const fs::path& p) {
  std::error_code ec;
  bool found = fs::exists(p, ec);
  if (ec) return Existence::kUnknown;
  return found ? Existence::kYes : Existence::kNo;
}

}  // namespace

void Control::BackupTo(const std::string& dest) {
  try {
    dialect_->Snapshot(*db_, dest);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "control: backup");
  }
}

// One run; the manager's internals it needs are reached as its friend.
class BackupRun {
 public:
  BackupRun(Control& control, Manager& manager, const std::string& backup_dir, const base::Context& ctx)
      : control_(control), manager_(manager), dir_(backup_dir), tenants_(dir_ / "tenants"), ctx_(ctx) {}

  void refuseLiveLocation(const std::string& data_dir) const {
    // On PostgreSQL the live data is in the server, and the run must fail
    // at the control copy with the engine's refusal.
    if (control_.Dialect().Name() == "postgres") return;
    fs::path backup;
    try {
      backup = resolved(dir_.string());
      if (!data_dir.empty() && within(backup, resolved(data_dir))) {
        throw base::WithDetail(ErrBackupInsideDataDir, base::Quote(backup.string()));
      }
      if (!manager_.TenantsDir().empty()) {
        // A copy or a prune of backup/tenants/<id> must never touch
        // root/<id>.
        fs::path root = resolved(manager_.TenantsDir());
        fs::path copies = resolved((backup / "tenants").string());
        if (within(backup, root) || within(copies, root) || within(root, copies)) {
          throw base::WithDetail(ErrBackupOverlapsTenantsDir, base::Quote(backup.string()));
        }
      }
    } catch (const fs::filesystem_error& e) {
      throw base::Wrap(base::OSError("resolve", e.path1().string(), e.code().value()), "control: backup dir");
    }
  }

  void run() {
    try {
      makeDurableDirs(dir_);
      // Root passes permission bits, so this mostly catches read-only file
      // systems; it turns a late failure inside the first copy into a plain
      // refusal before anything is written.
      if (::access(dir_.c_str(), W_OK | X_OK) != 0) throw base::OSError("write into", dir_.string(), errno);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "control: backup dir");
    }
    copyControl((dir_ / "control.db").string());
    std::vector<Tenant> tenants = control_.Tenants();
    for (const Tenant& t : tenants) seen_.insert(t.ID);
    for (const Tenant& t : tenants) {
      ctx_.ThrowIfDone();
      if (!t.SelfHosted()) backupListedTenant(t.ID);
    }
    backupOrphanTenants();
    pruneErasedTenantBackups();
  }

 private:
  // The control copy. On SQLite it reads the control database's file
  // through a connection of its own, as the tenant copies do: a shutdown
  // stops a copy of any size within moments, and control requests go on
  // meanwhile instead of waiting for the copy. A database without a file
  // of its own (in memory) is copied through its handle.
  void copyControl(const std::string& dest) {
    if (control_.Dialect().Name() != "sqlite") {
      control_.BackupTo(dest);  // the engine's refusal
      return;
    }
    std::string file;
    try {
      file = control_.DB().QueryRow("SELECT file FROM pragma_database_list WHERE name = 'main'").Text(0);
      if (!file.empty()) control_.Dialect().SnapshotFile(file, dest, ctx_);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "control: backup");
    }
    if (file.empty()) control_.BackupTo(dest);
  }

  void backupListedTenant(const std::string& id) {
    std::string location;
    try {
      location = manager_.tenantDir(id);
    } catch (const base::Error& e) {
      base::Log("backup: tenant {} has an unusable id in control.db; skipping: {}", id, e.what());
      return;
    }
    if (existence(location) == Existence::kNo) {
      // Leasing creates an empty, migrated store, and that is what is copied.
      base::Log("backup: tenant {} has a control row but no data directory at {}; snapshotting an empty database",
                id, location);
    }
    try {
      snapshotTenant(id, true);
    } catch (const base::Error& e) {
      if (e.Is(ErrTenantDropping) || e.Is(ErrTenantGone)) {
        base::Log("backup: tenant {} is being erased; skipping: {}", id, e.what());
        return;
      }
      throw base::Wrapf(e, "control: backup tenant {}", id);
    }
  }

  // The copy of one tenant store: requiring its control row, or not for a
  // directory that has none.
  void snapshotTenant(const std::string& id, bool must_be_registered) {
    Manager::checkTenantID(id);
    fs::path dir = tenants_ / id;
    try {
      makeDurableDirs(dir);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "control: backup tenant dir");
    }
    const std::string dest = (dir / kStoreFile).string();
    const fs::path live = fs::path(manager_.tenantDir(id)) / kStoreFile;
    if (existence(live) == Existence::kYes && manager_.dialect_->Name() == "sqlite") {
      // Copied through a connection of its own: the store is neither opened
      // through the manager (which would keep an idle store open for its
      // idle time) nor held up while the copy runs, and a shutdown stops the
      // copy. A drop that began meanwhile is the drop's to report.
      if (manager_.ErasePending(id)) throw base::WithDetail(ErrTenantDropping, base::Quote(id));
      manager_.dialect_->SnapshotFile(live.string(), dest, ctx_);
      return;
    }
    // No store file yet: the sweep creates the empty, migrated store, which
    // is what is copied, and closes it again.
    manager_.sweep(id, must_be_registered, [&](store::Store& s) { s.BackupTo(dest); });
  }

  void backupOrphanTenants() {
    const fs::path root = manager_.TenantsDir();
    std::optional<std::vector<std::string>> names;
    try {
      names = subdirectories(root);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "control: scan tenants dir");
    }
    if (!names) return;
    for (const std::string& name : *names) {
      ctx_.ThrowIfDone();
      if (seen_.count(name) > 0 || manager_.ErasePending(name)) continue;
      fs::path path = root / name;
      if (existence(path / kStoreFile) != Existence::kYes) continue;
      base::Log("backup: tenant directory {} has no control row; backing it up anyway", path.string());
      try {
        snapshotTenant(name, false);
      } catch (const base::Error& e) {
        if (ctx_.Done()) throw;  // the shutdown's, not the directory's
        base::Log("backup: orphan tenant directory {}: {}", path.string(), e.what());
      }
    }
  }

  void pruneErasedTenantBackups() {
    std::optional<std::vector<std::string>> names;
    try {
      names = subdirectories(tenants_);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "control: scan backup tenants dir");
    }
    if (!names) return;
    for (const std::string& id : *names) {
      if (seen_.count(id) > 0) continue;
      try {
        Manager::checkTenantID(id);
      } catch (const base::Error&) {
        continue;  // not a tenant's copy: left alone
      }
      if (!manager_.ErasePending(id)) {
        // An orphan that is still on disk was copied above; keep its copy,
        // and keep it too when its location cannot be checked.
        if (existence(manager_.tenantDir(id)) != Existence::kNo) continue;
      }
      std::error_code ec;
      fs::remove_all(tenants_ / id, ec);
      if (ec) {
        base::Log("backup: prune erased tenant {}: {}", id,
                  base::OSError("remove", (tenants_ / id).string(), ec.value()).what());
      } else {
        base::Log("backup: pruned snapshot of erased tenant {}", id);
      }
    }
  }

  Control& control_;
  Manager& manager_;
  const fs::path dir_;
  const fs::path tenants_;
  const base::Context ctx_;  // a shutdown ends the run, and a copy in progress
  // Every tenant the control database lists, self-hosted ones included.
  std::set<std::string, std::less<>> seen_;
};

void CheckBackupDir(Control& control, Manager& manager, const std::string& backup_dir, const std::string& data_dir) {
  BackupRun run(control, manager, backup_dir, base::Context::Background());
  run.refuseLiveLocation(data_dir);
  // Every run would fail at the control copy with this refusal.
  if (control.Dialect().Name() == "postgres") throw base::Wrap(dialect::ErrBackupNotOwnedByDaemon, "control: backup");
}

void Backup(Control& control, Manager& manager, const std::string& backup_dir, const std::string& data_dir,
            const base::Context& ctx) {
  BackupRun run(control, manager, backup_dir, ctx);
  run.refuseLiveLocation(data_dir);
  run.run();
}

}  // namespace vn::control
