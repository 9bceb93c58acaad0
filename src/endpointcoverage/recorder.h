// The endpoint-coverage recorder: while an end-to-end suite drives the
// daemon, one JSON line per routed request saying which route pattern was
// reached, by which test and scenario, with which status. The daemon opens
// it when VIGILNEST_ENDPOINT_COVERAGE_FILE names a file.
//
//   std::unique_ptr<FileRecorder> rec = FileRecorder::OpenFile("/tmp/cov.jsonl", "e2e");
//   rec->Record({.test = "HealthzTest", .suite = "e2e", .route = "GET /healthz",
//                .scenario = "attempted", .status = 200});
//   // {"test":"HealthzTest","suite":"e2e","route":"GET /healthz","scenario":"attempted","status":200}
//
// Thread-safety: Record and Close may be called from any thread; lines are
// written whole under the recorder's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vn::endpointcoverage {

// "unsafe endpoint coverage path": empty, or cleans to "." or "/".
extern const base::Error ErrUnsafePath;

// The parent of the coverage path exists but is not a directory:
// "endpoint coverage parent is not a directory: <parent>".
class ParentNotDirectoryError : public base::Error {
 public:
  explicit ParentNotDirectoryError(std::string_view parent);
  VN_ERROR_CLONE(ParentNotDirectoryError)
};

// The scenarios a test may name in X-Vigilnest-Coverage-Scenario.
inline constexpr std::string_view kScenarios[] = {"attempted",    "authenticated",     "foreign_tenant", "cross_project",
                                                  "insufficient_role", "role_viewer", "role_responder"};
// The scenario of a request that names none (or an unknown one).
inline constexpr std::string_view kAttempted = "attempted";

// "attempted" unless `header` is one of kScenarios.
std::string_view ScenarioOf(std::string_view header);

// One routed request.
struct Observation {
  std::string test;      // X-Vigilnest-Coverage-Test, or "unknown"
  std::string suite;     // the recorder's suite name
  std::string route;     // the matched pattern
  std::string handler;   // left out of the line when empty
  std::string scenario;  // one of kScenarios
  int status = 0;        // the first status written, 200 when none was
};

// The observation's line: one JSON object with the keys in field order,
// and a line feed.
std::string Line(const Observation& o);

class FileRecorder {
 public:
  // Opens `path` for appending (created 0600). Throws ErrUnsafePath; the
  // parent's stat failure as "endpoint coverage parent: <OSError>";
  // ParentNotDirectoryError; or the open's OSError.
  static std::unique_ptr<FileRecorder> OpenFile(const std::string& path, std::string suite);

  ~FileRecorder();
  FileRecorder(const FileRecorder&) = delete;
  FileRecorder& operator=(const FileRecorder&) = delete;

  const std::string& Suite() const { return suite_; }

  // Appends the observation's line. A failed write loses this observation
  // only and is not reported. After Close it does nothing.
  void Record(const Observation& o);

  // Closes the file; idempotent.
  void Close();

 private:
  FileRecorder(int fd, std::string suite) : suite_(std::move(suite)), fd_(fd) {}

  const std::string suite_;
  std::mutex mu_;
  int fd_ VN_GUARDED_BY(mu_);  // -1 once closed
};

}  // namespace vn::endpointcoverage
