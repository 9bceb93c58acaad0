// A small blocking HTTP/1.x client over a loopback socket, for the server's
// tests: it sends raw bytes and reads replies one at a time, so tests can
// pipeline, stall mid-body or hang up exactly where they want. Every read
// gives up after a timeout, so a broken server fails a test instead of
// hanging it.
//
//   TestConn c(server.Port());
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto reply = c.ReadReply();
//   EXPECT_EQ(reply->status, 200);
//
// A test that wants the reply's bytes exactly as they came (the e2e tests
// match on them) reads it with ReadRaw instead.
//
// Thread-safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_map.h"

namespace vn::http::testing {

struct TestReply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  HeaderMap header;
  std::string body;
};

// A connected socket that a TestConn takes over (see its constructor).
struct AdoptFd {
  int fd = -1;
};

class TestConn {
 public:
  // Connects to 127.0.0.1:port; fails the test (and leaves the connection
  // closed) when it cannot.
  explicit TestConn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Takes over `socket`, already connected: the connection closes with
  // this object unless Release() hands it back first.
  explicit TestConn(AdoptFd socket, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TestConn();
  TestConn(const TestConn&) = delete;
  TestConn& operator=(const TestConn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // False when the bytes could not all be sent.
  bool Send(std::string_view data);
  // Reads one reply, a chunked body joined; nullopt on timeout, close
  // (a chunked body cut off before its last chunk too) or a malformed
  // reply. For a
  // reply to HEAD pass `head`: its body is not read. 1xx replies are
  // returned like any other.
  std::optional<TestReply> ReadReply(bool head = false);
  // Reads one reply and answers its bytes as they came: the head and then
  // a body of Content-Length bytes. No body is read for a reply to HEAD
  // when `head` is set, nor when the reply gives no Content-Length (a
  // chunked or streamed body stays unread). When the connection ends or
  // the timeout passes first, whatever had arrived (possibly nothing).
  std::string ReadRaw(bool head = false);
  // True when the server closes the connection (end of input or reset)
  // before the timeout; bytes arriving meanwhile are dropped.
  bool WaitClosed();
  // Half-closes (no more sending) or closes the connection.
  void ShutdownWrite();
  void Close();
  // Gives up the socket without closing it; the caller owns it again.
  // -1 when there was none.
  int Release();

 private:
  // Reads more bytes into pending_; false on close, error or timeout.
  bool Fill();
  // Parses the head `text` (status line and fields, without the blank
  // line) into `reply`; false when the status line is malformed.
  static bool ParseHead(const std::string& text, TestReply* reply);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

// One request on a fresh connection: sends `raw`, returns the reply.
std::optional<TestReply> RoundTrip(std::uint16_t port, std::string_view raw);

}  // namespace vn::http::testing
