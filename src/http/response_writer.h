// ResponseWriter: where a handler writes its reply.
//
//   w.Header().Set("Content-Type", "application/json");
//   w.WriteHeader(201);
//   w.Write(R"({"id":"a1"})" "\n");
//
// The interface is abstract so layers can wrap it (a status recorder that
// remembers the code, a header stamper) and forward to the writer they were
// given. The server front's own writer buffers the whole reply and sends it
// when the handler returns, with Content-Length set from the body; Flush is
// therefore a no-op there (no reply of this daemon streams).
//
// Thread-safety: one thread at a time, the handler's.
#pragma once

#include <string_view>

#include "http/header_map.h"

namespace vn::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header fields. Changes after the status was written (by
  // WriteHeader or the first Write) are not sent.
  virtual HeaderMap& Header() = 0;

  // Sets the status code (100-599 are accepted; the front answers 500 for
  // anything else). Only the first call counts; later ones are ignored.
  virtual void WriteHeader(int status) = 0;

  // Appends body bytes, writing status 200 first when no status was
  // written. A HEAD reply drops the bytes but keeps their length.
  virtual void Write(std::string_view data) = 0;

  // Asks that what was written so far be sent. The front's writer sends the
  // reply whole when the handler returns, so there it does nothing.
  virtual void Flush() = 0;
};

}  // namespace vn::http
