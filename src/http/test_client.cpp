/*
 * Implements a blocking test client. Each TestConn owns one socket and a pending_ buffer. Fill
 * polls for up to timeout_ and appends whatever recv returns. ReadReply and ReadRaw each take
 * exactly one reply off the front of pending_ and leave any following bytes there for the next
 * call. Both readers use ParseHead to turn the head text into a version, a status and fields.
 * RoundTrip connects, sends and reads once on a fresh connection.
 */
#include "http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "base/integer.h"

namespace vn::http::testing {

TestConn::TestConn(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  // Close-on-exec: a daemon a test starts afterwards must not hold the
  // test's connections open.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << errno;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, so Connected() is false, Fill returns false at once and
  // WaitClosed returns true at once.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestConn::TestConn(AdoptFd socket, std::chrono::milliseconds timeout) : fd_(socket.fd), timeout_(timeout) {}

TestConn::~TestConn() { Close(); }

bool TestConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, so
    // the loop returns false rather than ending the test process. A partial send advances data and
    // loops, and EINTR retries.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TestConn::Fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // One poll bounds each read by timeout_. A timeout (rc 0) or a poll error ends the read the same
  // way a close does.
  int rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (rc <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool TestConn::ParseHead(const std::string& head_text, TestReply* reply) {
  std::size_t line_end = head_text.find("\r\n");
  // The status line runs to the first CRLF, or is the whole text when there is none. For example,
  // "HTTP/1.1 204 No Content" gives version "HTTP/1.1" and status 204.
  std::string status_line = head_text.substr(0, line_end);
  std::size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return false;
  reply->version = status_line.substr(0, sp);
  reply->status = std::atoi(status_line.c_str() + sp + 1);
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    std::size_t next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Leading spaces of a value are dropped, and a line without a colon adds no field.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply->header.Add(line.substr(0, colon), value);
    }
    // When the last line had no CRLF, next is the text's size, so pos goes past the end and the
    // loop stops.
    pos = next + 2;
  }
  return true;
}

std::string TestConn::ReadRaw(bool head) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    // If the connection ends before a whole head arrives, the partial bytes are returned and
    // pending_ is emptied.
    if (!Fill()) return std::exchange(pending_, {});
  }
  // want starts as the head plus its blank line. For example, a head ending at 40 with
  // Content-Length: 5 gives a want of 44 + 5 = 49.
  std::size_t want = end + 4;
  TestReply parsed;
  if (!head && ParseHead(pending_.substr(0, end), &parsed)) {
    if (auto cl = parsed.header.Get("Content-Length")) {
      std::size_t length = 0;
      std::from_chars(cl->data(), cl->data() + cl->size(), length);
      want += length;
    }
  }
  while (pending_.size() < want) {
    if (!Fill()) return std::exchange(pending_, {});
  }
  std::string out = pending_.substr(0, want);
  pending_.erase(0, want);
  return out;
}

std::optional<TestReply> TestConn::ReadReply(bool head) {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string head_text = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  TestReply reply;
  if (!ParseHead(head_text, &reply)) return std::nullopt;
  // Replies to HEAD, 1xx replies, 204 and 304 carry no body here, so they return straight after
  // the head.
  if (head || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) return reply;
  if (auto te = reply.header.Get("Transfer-Encoding"); te && *te == "chunked") {
    // Chunks up to the last one (no extensions, no trailers); a reply cut
    // off before its last chunk is no reply.
    for (;;) {
      std::size_t line;
      while ((line = pending_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      std::optional<std::size_t> chunk = base::ParseInteger<std::size_t>(std::string_view(pending_.data(), line), 16);
      if (!chunk) return std::nullopt;
      const std::size_t size = *chunk;
      while (pending_.size() < line + 2 + size + 2) {
        if (!Fill()) return std::nullopt;
      }
      if (pending_.compare(line + 2 + size, 2, "\r\n") != 0) return std::nullopt;
      reply.body.append(pending_, line + 2, size);
      pending_.erase(0, line + 2 + size + 2);
      // A zero-size chunk ends the body. Only the CRLF right after "0" is consumed.
      if (size == 0) return reply;
    }
  }
  std::size_t length = 0;
  if (auto cl = reply.header.Get("Content-Length")) {
    std::from_chars(cl->data(), cl->data() + cl->size(), length);
  } else {
    // No length: the body runs to the close.
    while (Fill()) {
    }
    reply.body = std::move(pending_);
    pending_.clear();
    return reply;
  }
  while (pending_.size() < length) {
    if (!Fill()) return std::nullopt;
  }
  reply.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return reply;
}

bool TestConn::WaitClosed() {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waits in slices of whatever remains of the deadline, at least 1 ms, so a remainder under a
    // millisecond does not turn into a zero-timeout poll that spins.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count())));
    if (rc < 0) return false;
    if (rc == 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 is end of input, and an error other than EINTR or EAGAIN, such as a reset,
    // also counts as closed. Data bytes are thrown away and the wait goes on.
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
  return false;
}

void TestConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TestConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int TestConn::Release() {
  // Buffered bytes are dropped along with the socket, because the caller now reads it directly.
  pending_.clear();
  return std::exchange(fd_, -1);
}

std::optional<TestReply> RoundTrip(std::uint16_t port, std::string_view raw) {
  TestConn c(port);
  // A failed connect or send gives nullopt without any attempt to read.
  if (!c.Connected() || !c.Send(raw)) return std::nullopt;
  return c.ReadReply();
}

}  // namespace vn::http::testing
