#include "endpointcoverage/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/json.h"

namespace vn::endpointcoverage {

const base::Error ErrUnsafePath = base::Error::Sentinel("unsafe endpoint coverage path");

ParentNotDirectoryError::ParentNotDirectoryError(std::string_view parent)
    : base::Error(fmt::format("endpoint coverage parent is not a directory: {}", parent), nullptr) {}

std::string_view ScenarioOf(std::string_view header) {
  for (std::string_view s : kScenarios) {
    if (header == s) return s;
  }
  return kAttempted;
}

namespace {

// The path with "." and ".." resolved lexically and no trailing separator
// ("" becomes ".", "a/.." becomes ".", "//x/" becomes "/x").
std::string Clean(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string Parent(const std::string& clean) {
  std::string parent = std::filesystem::path(clean).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

std::string Line(const Observation& o) {
  base::JsonValue v = base::JsonValue::Object();
  v.Add("test", base::JsonValue::String(o.test));
  v.Add("suite", base::JsonValue::String(o.suite));
  v.Add("route", base::JsonValue::String(o.route));
  if (!o.handler.empty()) v.Add("handler", base::JsonValue::String(o.handler));
  v.Add("scenario", base::JsonValue::String(o.scenario));
  v.Add("status", base::JsonValue::Int(o.status));
  return base::EncodeJSON(v) + "\n";
}

std::unique_ptr<FileRecorder> FileRecorder::OpenFile(const std::string& path, std::string suite) {
  if (path.empty()) throw ErrUnsafePath;
  std::string clean = Clean(path);
  if (clean == "." || clean == "/") throw ErrUnsafePath;
  std::string parent = Parent(clean);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    throw base::Wrap(base::OSError("stat", parent, errno), "endpoint coverage parent");
  }
  if (!S_ISDIR(st.st_mode)) throw ParentNotDirectoryError(parent);
  int fd = ::open(clean.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw base::OSError("open", clean, errno);
  return std::unique_ptr<FileRecorder>(new FileRecorder(fd, std::move(suite)));
}

FileRecorder::~FileRecorder() { Close(); }

void FileRecorder::Record(const Observation& o) {
  std::string line = Line(o);
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  // O_APPEND puts each whole write at the end; a short or failed write loses
  // this observation only, which is all a coverage record is worth.
  [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
}

void FileRecorder::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vn::endpointcoverage
