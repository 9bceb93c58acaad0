// LogCapture: collects the daemon's log lines (without timestamps) while in
// scope. One at a time per process.
//
//   vn::testing::LogCapture logs;
//   DoWork();
//   EXPECT_THAT(logs.Lines(), Contains("vigilnest: shutting down"));
//
// Thread-safety: lines may be logged from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vn::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line with its "YYYY/MM/DD HH:MM:SS " prefix removed.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vn::testing
