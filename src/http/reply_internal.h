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

#include <functional>
#include <string>
#include <string_view>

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
  // Sends one part of a streamed reply: with `first`, the status and header
  // of `part` and its body so far; later, body bytes only. Returns once the
  // connection took them; false when they can no longer reach the client.
  using PartSender = std::function<bool(const Reply& part, bool first)>;

  // Without a sender, replies are sent whole when the handler returns.
  BufferedWriter() = default;
  explicit BufferedWriter(PartSender send) : send_(std::move(send)) {}
  // A writer whose header already holds `header` (a suspended request's,
  // resumed) and that has begun nothing else.
  BufferedWriter(PartSender send, HeaderMap header) : send_(std::move(send)), header_(std::move(header)) {}
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  // A suspended request's writer moves into its record; the sender refers
  // to the connection, not to the writer, so it stays valid.
  BufferedWriter(BufferedWriter&&) = default;

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // Hands the body written so far to the sender (nothing without one, or
  // for a status that has no body).
  void Flush() override;
  void Abort() override { aborted_ = true; }

  // The reply so far (200 with the current header when nothing was written);
  // once streamed, only the body not yet sent. Leaves the writer empty.
  Reply Take();
  // True while nothing of the reply is made: no status written, nothing
  // sent, nothing aborted; only the header may be set.
  bool Pristine() const { return status_ == 0 && !streamed_ && !broken_ && !aborted_; }
  // The header set so far; leaves this writer's empty.
  HeaderMap TakeHeader() { return std::move(header_); }
  // Part of the reply went through the sender: the rest ends the stream.
  bool Streamed() const { return streamed_; }
  // Abort was called.
  bool Aborted() const { return aborted_; }

 private:
  PartSender send_;
  HeaderMap header_;
  // Zero until a status is written; then `reply_.header` holds the header
  // as it was at that moment.
  int status_ = 0;
  Reply reply_;
  bool streamed_ = false;
  bool broken_ = false;  // the sender failed: the client is gone
  bool aborted_ = false;
};

// Appends `data` as one chunk of a chunked body; nothing for empty data
// (an empty chunk would end the body).
void AppendChunk(std::string& out, std::string_view data);
// What ends a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

struct HeadOptions {
  int version = 11;           // the request's: 11 or 10
  bool head_request = false;  // a HEAD request: keep the length, send no body
  bool close = false;         // the connection closes after this reply
  // The body follows in chunks: Transfer-Encoding instead of Content-Length.
  bool chunked = false;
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
