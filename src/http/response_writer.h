// ResponseWriter: where a handler writes its reply.
//
//   w.Header().Set("Content-Type", "application/json");
//   w.WriteHeader(201);
//   w.Write(R"({"id":"a1"})" "\n");
//
// The interface is abstract so layers can wrap it (a status recorder that
// remembers the code, a header stamper) and forward to the writer they were
// given. The server front's own writer buffers the reply and sends it when
// the handler returns, with Content-Length set from the body, unless the
// handler calls Flush: then the reply is streamed (HTTP/1.1, chunked), each
// Flush sending what was written since the last one, so a long reply needs
// no more memory than one part of it.
//
//   for (const Page& p : pages) {
//     if (!read(p)) return w.Abort();   // the client must not see an end
//     w.Write(encode(p));
//     w.Flush();
//   }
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

  // Sends what was written so far (the status and header first, 200 when
  // none was written) and waits until the connection took it. Where the
  // reply cannot stream (HTTP/1.0, HEAD, a status without a body) it does
  // nothing and the reply goes whole when the handler returns. Once the
  // client is gone, later writes are dropped; the handler notices by its
  // request's context.
  virtual void Flush() = 0;

  // Abandons the reply: the connection is closed when the handler returns,
  // without sending what was not yet sent; a reply already streaming is cut
  // off before its end, so the client sees an error, never a complete reply.
  // Writes after it are dropped.
  virtual void Abort() = 0;
};

}  // namespace vn::http
