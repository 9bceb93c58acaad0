// A response writer that remembers the status a handler answered with, for
// the request metrics and the access log.
//
//   vn::server::StatusRecorder rec(w);
//   handler(rec, r);
//   metrics.http_requests.Inc({"group", group, "class", vn::obs::StatusClass(rec.Status())});
//
// Thread-safety: belongs to one request.
#pragma once

#include <string_view>

#include "http/response_writer.h"

namespace vn::server {

// A writer that remembers the first status written (200 for a body written
// without one) and forwards everything.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& next) : next_(next) {}
  http::HeaderMap& Header() override { return next_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Flush() override { next_.Flush(); }
  void Abort() override { next_.Abort(); }
  // The recorded status; 0 until something was written.
  int Status() const { return status_; }
  http::ResponseWriter& Unwrap() { return next_; }

 private:
  http::ResponseWriter& next_;
  int status_ = 0;
};

}  // namespace vn::server
