/*
 * Records the first status sent, or 200 when a body comes first, and forwards every call
 * unchanged.
 */
#include "server/status_recorder.h"

namespace vn::server {

void StatusRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  next_.WriteHeader(status);
}

void StatusRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  next_.Write(data);
}

}  // namespace vn::server
