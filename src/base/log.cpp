#include "base/log.h"

#include <ctime>
#include <mutex>
#include <unistd.h>

#include "base/thread_annotations.h"

namespace vn::base {
namespace {

std::mutex sink_mu;
std::function<void(std::string_view)> sink VN_GUARDED_BY(sink_mu);

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void Emit(std::string line) {
  std::lock_guard lock(sink_mu);
  if (sink) {
    sink(line);
    return;
  }
  line.push_back('\n');
  // One write per line so concurrent lines never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view line) {
  std::string out = Timestamp();
  out.append(" vigilnest: ").append(line);
  Emit(std::move(out));
}

void LogRaw(std::string_view line) {
  std::string out = Timestamp();
  out.append(" ").append(line);
  Emit(std::move(out));
}

void SetLogSinkForTest(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(sink_mu);
  sink = std::move(fn);
}

}  // namespace vn::base
