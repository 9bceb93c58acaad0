#include "bootconfig/bootconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <boost/url/url.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "dialect/dialect.h"

namespace vn::bootconfig {

const base::Error ErrNotFound = base::Error::Sentinel("boot config file not found");

namespace {

// A boot file holds one short URL; anything this large is not one.
constexpr off_t kMaxBootFileBytes = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Error InvalidYAML(const std::string& path) {
  return base::Errorf("config {}: invalid YAML, unknown key, or invalid value type; expected database.url as a string",
                      base::Quote(path));
}

// Strictly maps one document onto {database: {url: text}}: unknown or
// repeated keys and non-text values are refused.
std::string DecodeDocument(const YAML::Node& doc, const std::string& path) {
  if (!doc || doc.IsNull()) return "";
  if (!doc.IsMap()) throw InvalidYAML(path);
  std::string url;
  std::set<std::string> seen_top;
  for (const auto& top : doc) {
    if (!top.first.IsScalar() || top.first.Scalar() != "database" || !seen_top.insert(top.first.Scalar()).second) {
      throw InvalidYAML(path);
    }
    const YAML::Node& db = top.second;
    if (db.IsNull()) continue;
    if (!db.IsMap()) throw InvalidYAML(path);
    std::set<std::string> seen;
    for (const auto& kv : db) {
      if (!kv.first.IsScalar() || kv.first.Scalar() != "url" || !seen.insert(kv.first.Scalar()).second) {
        throw InvalidYAML(path);
      }
      if (kv.second.IsNull()) continue;
      if (!kv.second.IsScalar()) throw InvalidYAML(path);
      url = kv.second.Scalar();
    }
  }
  return url;
}

// Parsing events with nowhere to go: enough to walk a document and find out
// whether it parses.
class IgnoreEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// True when anything but the end of input follows the first document: a
// second document, even an empty or a broken one. Called only on text whose
// first document parsed.
bool MoreThanOneDocument(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents events;
  try {
    if (!parser.HandleNextDocument(events)) return false;
    return parser.HandleNextDocument(events);
  } catch (const YAML::Exception&) {
    // The first document parsed, so the failure lies beyond it.
    return true;
  }
}

}  // namespace

std::string absoluteDataDir(const std::string& data_dir) {
  if (!data_dir.empty() && data_dir.front() == '/') return dialect::CleanPath(data_dir);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) throw base::Wrap(base::OSError("getwd", "", ec.value()), "resolve data-dir");
  return dialect::CleanPath(cwd.string() + "/" + data_dir);
}

Flags Register(base::FlagSet& set) {
  const char* env = std::getenv("VIGILNEST_CONFIG");
  std::string def = env ? env : "";
  std::string* value = set.String("config", def, "boot YAML file (default <data-dir>/config.yaml)");
  return Flags(&set, value, !def.empty());
}

ConfigPath Flags::configPath(const std::string& data_dir) const {
  const bool named = env_named_ || set_->IsSet("config");
  if (!value_->empty()) return {*value_, named};
  if (named) throw base::Error("--config requires a non-empty file path");
  std::string path = data_dir.empty() ? "config.yaml" : data_dir + (data_dir.back() == '/' ? "" : "/") + "config.yaml";
  return {dialect::CleanPath(path), false};
}

std::string Load(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) {
      struct stat link {};
      if (::lstat(path.c_str(), &link) != 0) throw base::Wrapf(ErrNotFound, "config {}", base::Quote(path));
      if (S_ISLNK(link.st_mode)) {
        throw base::Errorf("config {} is a symlink whose target does not exist", base::Quote(path));
      }
    }
    throw base::Wrap(base::OSError("open", path, err), "open config");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw base::Wrap(base::OSError("stat", path, errno), "stat config");
  if (!S_ISREG(st.st_mode)) throw base::Errorf("config {} must be a regular file", base::Quote(path));
  if (st.st_mode & S_IROTH) {
    throw base::Errorf("config {} has mode {} and is world-readable; use 0600 or 0640", base::Quote(path),
                       base::OctalMode(st.st_mode & 0777));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw base::Errorf("config {} has mode {} and is writable by group or others; use 0600 or 0640",
                       base::Quote(path), base::OctalMode(st.st_mode & 0777));
  }
  if (st.st_size > kMaxBootFileBytes) {
    throw base::Errorf("config {} is larger than {} bytes", base::Quote(path), kMaxBootFileBytes);
  }

  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::Wrap(base::OSError("read", path, errno), "open config");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > kMaxBootFileBytes) {
      throw base::Errorf("config {} is larger than {} bytes", base::Quote(path), kMaxBootFileBytes);
    }
  }

  // The first document alone decides the URL; only then is the rest of the
  // file looked at, so a second document is refused as one whether or not
  // it parses.
  YAML::Node first;
  try {
    first = YAML::Load(text);
  } catch (const YAML::Exception&) {
    throw InvalidYAML(path);
  }
  std::string url = DecodeDocument(first, path);
  if (MoreThanOneDocument(text)) throw base::Errorf("config {}: expected a single YAML document", base::Quote(path));
  return url;
}

Storage sqliteIn(const std::string& data_dir) {
  std::string dir = absoluteDataDir(data_dir);
  boost::urls::url url;
  url.set_scheme("sqlite");
  url.set_encoded_host("");
  url.set_path(dir);
  dialect::Backend backend = dialect::FromURL(url.buffer());
  return {backend.dialect, backend.sqlite_dir};
}

Storage Flags::resolve(const std::string& data_dir, std::string_view source, bool must_agree) const {
  ConfigPath cp = configPath(data_dir);
  std::string url;
  try {
    url = Load(cp.path);
  } catch (const base::Error& e) {
    if (!(e.Is(ErrNotFound) && !cp.named)) throw;
  }
  if (url.empty()) return sqliteIn(data_dir);

  dialect::Backend sel;
  try {
    sel = dialect::FromURL(url);
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "config {} database.url", base::Quote(cp.path));
  }
  if (must_agree && !sel.sqlite_dir.empty()) {
    std::string abs = absoluteDataDir(data_dir);
    if (abs != sel.sqlite_dir) {
      throw base::Errorf("data-dir {} (from {}) disagrees with directory {} (from database.url in config {})",
                         base::Quote(data_dir), source, base::Quote(sel.sqlite_dir), base::Quote(cp.path));
    }
  }
  return {sel.dialect, sel.sqlite_dir};
}

}  // namespace vn::bootconfig
