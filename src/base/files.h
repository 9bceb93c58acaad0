// Directories and files as the daemon makes them: with an explicit mode, so
// nothing it writes depends on the umask it was started with.
//
//   vn::base::MakeDirs("/var/lib/vigilnest/tenants/0123456789abcdef", 0700);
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

}  // namespace vn::base
