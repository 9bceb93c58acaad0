// The server front's side of a reply: the buffering ResponseWriter handed to
// handlers, and the serializer that turns what it collected into the bytes
// of an HTTP/1.x response head.
//
//   internal::BufferedWriter w;
//   handler(w, request);
//   internal::Reply reply = w.Take();
//   std::string head = internal::SerializeHead(reply, {.version = 11});
//
// Thread-safety: a BufferedWriter is one thread at a time (the handler's);
// SerializeHead is a pure function.
#pragma once

#include <string>

#include "http/header_map.h"
#include "http/response_writer.h"

namespace vn::http::internal {

// What a handler wrote.
struct Reply {
  int status = 200;
  HeaderMap header;  // as at the time the status was written
  std::string body;
};

class BufferedWriter final : public ResponseWriter {
 public:
  BufferedWriter() = default;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // Replies are sent whole when the handler returns.
  void Flush() override {}

  // The reply so far (200 with the current header when nothing was written).
  // Leaves the writer empty.
  Reply Take();

 private:
  HeaderMap header_;
  // Zero until a status is written; then `reply_.header` holds the header
  // as it was at that moment.
  int status_ = 0;
  Reply reply_;
};

struct HeadOptions {
  int version = 11;           // the request's: 11 or 10
  bool head_request = false;  // a HEAD request: keep the length, send no body
  bool close = false;         // the connection closes after this reply
};

// True when a reply with this status carries no body (1xx, 204, 304).
bool BodyForbidden(int status);

// The status line and header block, ending with the blank line. Sets
// Content-Length from the body (for HEAD, a Content-Length the handler set
// with an empty body is kept), Content-Type when the handler set none and
// the body is not empty, Date when absent, and Connection as the options
// say; drops the handler's own Connection, Content-Length and
// Transfer-Encoding, fields with invalid names, and CR/LF from values.
std::string SerializeHead(const Reply& reply, const HeadOptions& options);

// True when the handler asked for the connection to close
// ("Connection: close").
bool WantsClose(const Reply& reply);

}  // namespace vn::http::internal
