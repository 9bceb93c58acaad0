// Directories and files as the daemon makes them: with an explicit mode, so
// nothing it writes depends on the umask it was started with.
//
//   vn::base::MakeDirs("/var/lib/vigilnest/tenants/0123456789abcdef", 0700);
//   vn::base::SyncDir("/var/lib/vigilnest/tenants");   // the new entry is durable
//
// Thread-safety: functions callable from any thread; two callers creating
// the same directory at once both succeed.
#pragma once

#include <sys/types.h>

#include <string>

namespace vn::base {

// Creates `path` and each missing parent with `mode` (less the umask); an
// existing directory, whatever its mode, is left as it is. Throws OSError
// ("mkdir <dir>: ...") naming the first directory that could not be made,
// with ENOTDIR when something other than a directory stands in the way.
void MakeDirs(const std::string& path, mode_t mode);

// Flushes the directory `path` itself to stable storage: the names created,
// renamed or removed in it survive a crash once this returns. Throws OSError
// ("open <dir>: ..." or "fsync <dir>: ...").
void SyncDir(const std::string& path);

}  // namespace vn::base
