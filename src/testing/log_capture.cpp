/*
 * Installs a log sink that stores each line without its first 20 characters in a mutex-guarded
 * list; lines of 20 characters or fewer stay whole.
 */
#include "testing/log_capture.h"

#include "base/log.h"

namespace vn::testing {

LogCapture::LogCapture() {
  base::SetLogSinkForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    // Drop the 19-character timestamp and its blank.
    lines_.emplace_back(line.size() > 20 ? line.substr(20) : line);
  });
}

LogCapture::~LogCapture() { base::SetLogSinkForTest({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace vn::testing
