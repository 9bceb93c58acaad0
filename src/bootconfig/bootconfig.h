// The boot configuration file and the choice of storage.
//
// The boot file is a YAML document whose only setting is `database.url`;
// without one the daemon keeps its data in SQLite under the data directory.
//
//   base::FlagSet flags("vigilnest");
//   bootconfig::Flags boot = bootconfig::Register(flags);
//   flags.Parse(args);
//   bootconfig::Storage storage = boot.resolve(data_dir, bootconfig::kFromFlag, true);
//
// Nothing here writes the boot file or creates a directory.
// Thread-safety: Flags is used by one thread at a time; the free functions
// are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::base {
class FlagSet;
}
namespace vn::dialect {
class Dialect;
}

namespace vn::bootconfig {

// "boot config file not found": wrapped by Load when no file is at the path.
extern const base::Error ErrNotFound;

// Where the data directory came from, as shown in the disagreement message.
inline constexpr std::string_view kFromDefault = "the default";
inline constexpr std::string_view kFromEnv = "$VIGILNEST_DATA_DIR";
inline constexpr std::string_view kFromFlag = "--data-dir";

// The chosen engine and, for SQLite, the directory its URL names (empty for
// PostgreSQL).
struct Storage {
  std::shared_ptr<const dialect::Dialect> dialect;
  std::string dir;
};

// The boot file's path and whether the user named it (by --config or
// VIGILNEST_CONFIG) rather than it being the default in the data directory.
struct ConfigPath {
  std::string path;
  bool named = false;
};

// What Register keeps about the --config flag. The FlagSet must outlive it.
class Flags {
 public:
  Flags(base::FlagSet* set, std::string* value, bool env_named) : set_(set), value_(value), env_named_(env_named) {}

  // The boot file's path for `data_dir`. Throws Error "--config requires a
  // non-empty file path" when --config or VIGILNEST_CONFIG named an empty path.
  ConfigPath configPath(const std::string& data_dir) const;

  // Reads the boot file (a missing file at the default path is no error) and
  // picks the engine. With `must_agree`, a SQLite URL must name exactly the
  // absolute form of `data_dir`. Throws Error with the refusal texts of the
  // boot file (Load), of the URL parser and the disagreement.
  Storage resolve(const std::string& data_dir, std::string_view source, bool must_agree) const;

 private:
  base::FlagSet* set_;
  std::string* value_;
  bool env_named_;
};

// Registers --config on `set` (default: $VIGILNEST_CONFIG).
Flags Register(base::FlagSet& set);

// Reads the boot file at `path` and returns database.url (empty when the
// file has no document or no url). Throws Error on a missing file (wrapping
// ErrNotFound), a dangling symlink, a special file, a file readable by others
// or writable by group or others, invalid or unknown YAML, more than one
// document, or a file over 64 KiB.
std::string Load(const std::string& path);

// The SQLite engine rooted at the absolute form of `data_dir`.
Storage sqliteIn(const std::string& data_dir);

// The absolute, cleaned form of `data_dir`. Throws Error "resolve data-dir: ..."
// when the working directory cannot be read.
std::string absoluteDataDir(const std::string& data_dir);

}  // namespace vn::bootconfig
