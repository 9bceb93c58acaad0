/*
 * Tests ReadRaw against a socketpair peer that the test writes by hand, so exact byte sequences,
 * early hang-ups and back-to-back replies can be staged without a server. Each case checks what
 * one ReadRaw call returns. A second test checks that bytes after a reply stay for the next call
 * and that Release hands the socket back still open.
 */
#include "http/test_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vn::http::testing {
namespace {

using namespace std::chrono_literals;

// A connection whose other end the test writes by hand.
class RawPeer {
 public:
  // socketpair gives a connected AF_UNIX pair. ours_ goes to a TestConn, which then owns and
  // closes it, and theirs_ stays here for writing and hanging up.
  RawPeer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours_ = sv[0];
    theirs_ = sv[1];
  }
  ~RawPeer() {
    if (theirs_ >= 0) ::close(theirs_);
  }
  int TakeOurs() { return ours_; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(theirs_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Hangup() {
    ::close(theirs_);
    theirs_ = -1;
  }

 private:
  int ours_ = -1;
  int theirs_ = -1;
};

TEST(TestConnReadRaw, AnswersOneReplyAsItsBytesCame) {
  const std::string sized = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-A: b\r\n\r\nhello";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool head;
    bool hangup;
    std::string want;
  };
  // In the first case the trailing "HTTP/1.1 204" shows that only the Content-Length bytes are
  // taken, and a lowercase content-length must still find the 5-byte body. The cut-off cases show
  // that partial bytes come back as they are.
  const Case cases[] = {
      {"a sized body, any case of the field", sized + "HTTP/1.1 204", false, false, sized},
      {"a reply to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnext", true, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"},
      {"a chunked body stays unread", chunked_head + "5\r\nhello\r\n", false, false, chunked_head},
      {"cut off in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhal", false, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhal"},
      {"cut off in the head", "HTTP/1.1 200 OK\r\nConte", false, true, "HTTP/1.1 200 OK\r\nConte"},
      {"nothing before the close", "", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    TestConn conn(AdoptFd{peer.TakeOurs()}, 10s);
    peer.Write(c.sent);
    // Closing the peer's end lets ReadRaw see end of input right away instead of waiting out the
    // 10 s timeout.
    if (c.hangup) peer.Hangup();
    EXPECT_EQ(conn.ReadRaw(c.head), c.want);
  }
}

TEST(TestConnReadRaw, KeepsWhatFollowsForTheNextReplyAndReleasesTheSocket) {
  RawPeer peer;
  const int fd = peer.TakeOurs();
  TestConn conn(AdoptFd{fd}, 10s);
  peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(conn.ReadRaw(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
  EXPECT_EQ(conn.ReadRaw(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // Release returns the same descriptor without closing it, which is why the write that follows
  // still succeeds.
  EXPECT_EQ(conn.Release(), fd);
  EXPECT_FALSE(conn.Connected());
  // Still open: the caller owns it again.
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

}  // namespace
}  // namespace vn::http::testing
