// Streamed replies through the real front: a handler that flushes sends its
// reply in chunks as it goes, and one that aborts is never seen complete.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/server.h"
#include "http/test_client.h"

namespace vn::http {
namespace {

using namespace std::chrono_literals;

// Serves `handler` on a loopback port for one test.
class StreamTest : public ::testing::Test {
 protected:
  void Serve(Handler handler) {
    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.io_threads = 1;
    server_ = std::make_unique<Server>(options, std::move(handler));
    server_->Start();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(5s));
    }
  }
  std::unique_ptr<Server> server_;
};

// Three parts, each flushed, then the rest when the handler returns.
void ThreeParts(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.Write("[1,");
  w.Flush();
  w.Flush();  // nothing new: no empty chunk, which would end the body
  w.Write("2,");
  w.Flush();
  w.Write("3]\n");
}

TEST_F(StreamTest, FlushedRepliesArriveChunkedAndWhole) {
  struct Case {
    const char* request;
    const char* transfer_encoding;  // null: a Content-Length reply
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "chunked"},
      {"GET / HTTP/1.0\r\n\r\n", nullptr},  // no chunks in HTTP/1.0: sent whole
  };
  Serve(ThreeParts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::optional<testing::TestReply> reply = testing::RoundTrip(server_->Port(), c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "[1,2,3]\n");
    EXPECT_EQ(reply->header.Get("Content-Type"), "application/json");
    if (c.transfer_encoding != nullptr) {
      EXPECT_EQ(reply->header.Get("Transfer-Encoding"), c.transfer_encoding);
      EXPECT_FALSE(reply->header.Get("Content-Length"));
    } else {
      EXPECT_EQ(reply->header.Get("Content-Length"), "8");
    }
  }
}

TEST_F(StreamTest, AStreamedReplyKeepsTheConnection) {
  Serve(ThreeParts);
  testing::TestConn conn(server_->Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::optional<testing::TestReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "[1,2,3]\n");
  }
}

TEST_F(StreamTest, AnAbortedReplyIsNeverComplete) {
  struct Case {
    const char* name;
    bool flush_first;
  };
  const Case cases[] = {{"after a part was sent", true}, {"before anything was sent", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve([flush = c.flush_first](ResponseWriter& w, Request&) {
      w.Write("[1,");
      if (flush) w.Flush();
      w.Write("2");
      w.Abort();
      w.Write("]\n");
    });
    testing::TestConn conn(server_->Port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(conn.ReadReply());
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_TRUE(server_->Shutdown(5s));
    server_.reset();
  }
}

}  // namespace
}  // namespace vn::http
