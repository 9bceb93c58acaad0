#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace vn::base {
namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void MakeDirs(const std::string& path, mode_t mode) {
  // Walk down from the first component so each parent exists before its
  // child; a trailing or doubled '/' yields an empty or repeated prefix,
  // which is skipped or found to exist.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    // EEXIST also covers losing a race with another creator: fine as long
    // as what stands there is a directory.
    if (err == EEXIST && IsDir(prefix)) continue;
    throw OSError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
}

void SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OSError("open", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw OSError("fsync", path, err);
}

}  // namespace vn::base
