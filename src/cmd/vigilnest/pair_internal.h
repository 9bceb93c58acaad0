// Internals of the `pair` subcommand shared by its .cpp files and tests:
// where the data directory came from, the guards that keep the subcommand
// from writing a control database no daemon serves, and the comparison of
// two data directories.
//
//   std::string source = classifyDataDir(flags, data_dir);
//   guardUnservedDataDir(data_dir, source, kProfileSnippet);
//
// Thread-safety: functions of their arguments and of the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vn::base {
class FlagSet;
}  // namespace vn::base

namespace vn::cmd {

// The login-shell snippet that names the box's data directory.
inline constexpr char kProfileSnippet[] = "/etc/profile.d/vigilnest.sh";

// "--data-dir", "$VIGILNEST_DATA_DIR" or "the default". Throws base::Error
// when --data-dir was given but empty.
std::string classifyDataDir(const base::FlagSet& flags, const std::string& data_dir);

// Throws when control.db in `data_dir` cannot be inspected for any reason
// but its absence.
void guardUnreadableDataDir(const std::string& data_dir);

// Unless `source` is "--data-dir": throws when `data_dir` has no control.db
// ("refusing to create ..."), or when, from the default, the snippet at
// `snippet` names another directory ("refusing to open ...").
void guardUnservedDataDir(const std::string& data_dir, std::string_view source, const std::string& snippet);

// Whether `a` and `b` name the same directory: equal after lexical cleaning
// when neither has a ".." segment, else (or failing that) the same device
// and inode; false when either cannot be inspected.
bool sameDataDir(const std::string& a, const std::string& b);

// Whether a "/"-separated segment of `path` is "..".
bool hasDotDotSegment(std::string_view path);

// The directory the last "export VIGILNEST_DATA_DIR=" line of the snippet
// at `path` names, quotes dropped; nullopt for an empty value, no such line
// or an unreadable file.
std::optional<std::string> snippetDataDir(const std::string& path);

}  // namespace vn::cmd
