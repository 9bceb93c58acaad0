// Backups: one run writes a consistent copy of the control database and of
// every local tenant store into a backup directory while the daemon keeps
// serving. Each run replaces the previous copy file by file (one
// generation); copies of erased tenants are pruned. PostgreSQL deployments
// are backed up with the database's own tools, so a run there is refused.
//
//   control::Backup(*control, *manager, "/var/backups/vigilnest", data_dir);
//   // /var/backups/vigilnest/control.db
//   // /var/backups/vigilnest/tenants/<16-hex id>/vigilnest.db
//
// Directories are created with mode 0700 (their new entries flushed to
// stable storage before anything is copied into them) and files end with
// mode 0600. A
// copy is written beside its final name with ".tmp" appended and renamed
// over it when complete, so no reader sees a half-written database under a
// final name.
//
// The control database and each tenant store are copied through a
// connection of their own (SQLite's snapshot of the file); a tenant store is
// never opened through the manager for it: a nightly run leaves idle stores
// closed, requests on the database being copied go on meanwhile, and a
// cancelled context stops a copy of any size within moments (the run then
// throws the context's error). Only a tenant whose
// store file does not exist yet is reached through the manager's sweep,
// which creates it empty, migrated, and closes it again.
//
// Thread-safety: a run executes on the caller's thread. Two runs into one
// directory at once are not supported.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vn::control {

class Control;
class Manager;

// "control: backup directory lies inside the data directory", followed by
// ": " and the quoted, resolved backup directory. Refused because a backup
// kept beside the data dies with the disk it should survive, and the data
// directory's own copies would be swept into every later backup.
extern const base::Error ErrBackupInsideDataDir;
// "control: backup directory overlaps the tenants directory", followed by
// ": " and the quoted, resolved backup directory.
extern const base::Error ErrBackupOverlapsTenantsDir;

// One complete run into `backup_dir` (created with its parents when
// missing). `data_dir` is the daemon's data directory (empty when it has
// none). On SQLite the backup directory must lie outside `data_dir` and must
// not overlap the manager's tenants root (paths compared element by element
// as absolute paths, with the symbolic links of their existing parts
// resolved), so a run can never write over, or prune, live databases; it
// must also be a writable directory.
//
// Throws, ending the run: ErrBackupInsideDataDir, ErrBackupOverlapsTenantsDir
// (nothing created);
// "control: backup dir: ..." (cannot create it, not a directory, not
// writable); "control: backup: ..." from the control copy (on PostgreSQL
// always, around dialect::ErrBackupNotOwnedByDaemon, having written nothing
// but the directory); the tenant list's read error; "control: backup tenant
// <id>: ..." for a tenant copy that fails other than because the tenant is
// being dropped or is gone; "control: scan tenants dir: ..." and "control:
// scan backup tenants dir: ...". Copies already written by the run stay.
// Unusable IDs, tenants being erased, orphan directories that fail to copy
// and failed prunes are logged and passed over. Once `ctx` is done the run
// ends within moments with base::ErrCanceled or base::ErrDeadlineExceeded
// (wrapped as above when a copy was in progress, which is dropped: its file
// keeps the previous run's copy); a run whose context is done already
// copies nothing.
void Backup(Control& control, Manager& manager, const std::string& backup_dir, const std::string& data_dir,
            const base::Context& ctx = base::Context::Background());

// Refuses, before any run, a backup directory every run would refuse:
// ErrBackupInsideDataDir, ErrBackupOverlapsTenantsDir, or on PostgreSQL
// dialect::ErrBackupNotOwnedByDaemon wrapped "control: backup", as Backup
// throws them. Writes nothing.
void CheckBackupDir(Control& control, Manager& manager, const std::string& backup_dir, const std::string& data_dir);

}  // namespace vn::control
