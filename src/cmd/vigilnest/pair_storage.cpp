// Where the pair subcommand finds the box's control database, and the
// guards that keep it from creating or opening one that no daemon serves.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/flags.h"
#include "base/unicode.h"
#include "bootconfig/bootconfig.h"
#include "cmd/vigilnest/pair_internal.h"
#include "dialect/dialect.h"

namespace vn::cmd {
namespace {

std::string controlDB(const std::string& data_dir) { return data_dir + "/control.db"; }

// The two pieces of the refusals that tell the operator how to reach the
// box's own directory.
constexpr char kLoginShell[] = "Log in with a login shell (`sudo -i`)";

// control.db could not be inspected: the system's error, with what to do
// about it, keeping that error in the chain.
class UnreadableDataDirError : public base::Error {
 public:
  explicit UnreadableDataDirError(const base::Error& cause)
      : base::Error(std::string(cause.what()) +
                        " (rerun as the box's owner, or pass --data-dir to point at a directory this process can read)",
                    cause.Clone()) {}
  VN_ERROR_CLONE(UnreadableDataDirError)
};

}  // namespace

std::string classifyDataDir(const base::FlagSet& flags, const std::string& data_dir) {
  if (flags.IsSet("data-dir")) {
    if (data_dir.empty()) {
      throw base::Error(
          "--data-dir cannot be empty: it names no directory, so this run would open control.db in the working "
          "directory instead of the one meant. Pass a real path, or drop the flag to fall back to "
          "$VIGILNEST_DATA_DIR or the default");
    }
    return std::string(bootconfig::kFromFlag);
  }
  const char* env = std::getenv("VIGILNEST_DATA_DIR");
  if (env != nullptr && *env != '\0') return std::string(bootconfig::kFromEnv);
  return std::string(bootconfig::kFromDefault);
}

void guardUnreadableDataDir(const std::string& data_dir) {
  struct stat st {};
  const std::string path = controlDB(data_dir);
  if (::stat(path.c_str(), &st) == 0 || errno == ENOENT) return;
  throw UnreadableDataDirError(base::OSError("stat", path, errno));
}

void guardUnservedDataDir(const std::string& data_dir, std::string_view source, const std::string& snippet) {
  if (source == bootconfig::kFromFlag) return;
  struct stat st {};
  if (::stat(controlDB(data_dir).c_str(), &st) != 0) {
    throw base::Error("refusing to create " + controlDB(data_dir) +
                      ": this subcommand will not open a database nobody serves.\n" + kLoginShell +
                      " so /etc/profile.d/vigilnest.sh exports VIGILNEST_DATA_DIR, or pass --data-dir <path> to "
                      "create one deliberately");
  }
  if (source != bootconfig::kFromDefault) return;
  std::optional<std::string> named = snippetDataDir(snippet);
  if (!named || sameDataDir(*named, data_dir)) return;
  throw base::Error("refusing to open " + data_dir + ": " + snippet + " names " + *named +
                    " as this box's data directory, which disagrees with the one this run resolved.\n" + kLoginShell +
                    " so VIGILNEST_DATA_DIR is exported, or pass --data-dir " + data_dir + " to use " + data_dir +
                    " deliberately");
}

bool hasDotDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool sameDataDir(const std::string& a, const std::string& b) {
  // Lexically first: it needs no file system, and a ".." after a symbolic
  // link does not mean what cleaning would make of it.
  if (!hasDotDotSegment(a) && !hasDotDotSegment(b) && dialect::CleanPath(a) == dialect::CleanPath(b)) return true;
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::string> snippetDataDir(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  constexpr std::string_view kExport = "export VIGILNEST_DATA_DIR=";
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.starts_with(kExport)) continue;
    std::string_view value = trimmed.substr(kExport.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  }
  if (!found || found->empty()) return std::nullopt;
  return found;
}

}  // namespace vn::cmd
