// storeWaits: the layer that bounds every wait of a request for a store's
// connection by the request itself. A request whose client went away (or
// whose deadline passed) stops queueing for the connection at once instead
// of keeping its handler thread until the connection comes free; a
// handler that then answers 500 "storage failure" answers what the
// open-store ceiling answers instead: 503 "server busy; retry shortly" with
// Retry-After, since the store was only busy, not broken.
//
// Likewise a request that found the database server unreachable (down,
// restarting, or refusing more clients) answers 503 "database unavailable"
// with Retry-After where its handler refuses it (500, or the 404 or 401 a
// read that failed became), and its handler's log lines are held back: the
// outage is logged once when it starts and once when it ends. An answer
// that something succeeded stays: what it did is done.
#include <string_view>

#include "dialect/statement_context.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"

namespace vn::server {
namespace {

// Forwards everything, except a refusal (400 and up) once the database was
// found unavailable, or a 500 once a wait for a connection gave up: that
// reply becomes the unavailable or the busy answer, and what the handler
// writes after it is dropped.
class BusyAfterGivingUp final : public http::ResponseWriter {
 public:
  BusyAfterGivingUp(http::ResponseWriter& next, const dialect::ConnectionWaitContext& waits)
      : next_(next), waits_(waits) {}
  http::HeaderMap& Header() override { return next_.Header(); }
  void WriteHeader(int status) override {
    if (replaced_) return;
    if (!started_ && status >= 400 && waits_.FoundUnavailable()) {
      replaced_ = true;
      writeUnavailable(next_);
      return;
    }
    if (!started_ && status == 500 && waits_.GaveUp()) {
      replaced_ = true;
      writeBusy(next_);
      return;
    }
    started_ = true;
    next_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (replaced_) return;
    started_ = true;
    next_.Write(data);
  }
  void Flush() override {
    if (!replaced_) next_.Flush();
  }
  void Abort() override { next_.Abort(); }

 private:
  http::ResponseWriter& next_;
  const dialect::ConnectionWaitContext& waits_;
  bool started_ = false;   // a status or body went through
  bool replaced_ = false;  // the busy answer was written instead
};

}  // namespace

void ServerInternal::serveBoundingStoreWaits(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  dialect::ConnectionWaitContext waits(r.Context());
  BusyAfterGivingUp writer(w, waits);
  next(writer, r);
}

http::Handler ServerInternal::storeWaits(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) { serveBoundingStoreWaits(w, r, next); };
}

}  // namespace vn::server
