/*
 * The header map stays live until the first WriteHeader or Write, which snapshots it into the
 * reply; Take resets everything except the flush count and abort flag.
 */
#include "testing/recorder.h"

#include <utility>

namespace vn::testing {

void Recorder::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  reply_.status = status;
  reply_.header = header_;
}

void Recorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  reply_.body.append(data);
}

Reply Recorder::Take() {
  if (!wrote_) reply_.header = std::move(header_);
  Reply out = std::move(reply_);
  reply_ = Reply{};
  header_.Clear();
  wrote_ = false;
  return out;
}

}  // namespace vn::testing
