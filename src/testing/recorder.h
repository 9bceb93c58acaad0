// Recorder: a ResponseWriter for tests that keeps what a handler wrote, so a
// test can call a handler or a reply function directly and look at the
// status, the header as it stood when the status was written, and the body.
//
//   vn::testing::Recorder w;
//   handler(w, request);
//   vn::testing::Reply reply = w.Take();
//   EXPECT_EQ(reply.status, 404);
//   EXPECT_EQ(reply.body, "{\"error\":\"not found\"}\n");
//
// Thread-safety: one thread at a time, like any ResponseWriter.
#pragma once

#include <string>
#include <string_view>

#include "http/header_map.h"
#include "http/response_writer.h"

namespace vn::testing {

// What a handler wrote.
struct Reply {
  int status = 200;
  http::HeaderMap header;  // as it was when the status was written
  std::string body;
};

class Recorder final : public http::ResponseWriter {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  http::HeaderMap& Header() override { return header_; }
  // The first status wins, as with the server's writer.
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Flush() override { ++flushes_; }
  // Abandons the reply: Take then answers what was written before, and
  // Aborted() is true.
  void Abort() override { aborted_ = true; }

  // The reply so far: 200 with the live header when nothing was written,
  // which is what the server would send. Leaves the recorder empty.
  Reply Take();
  // How many times Flush was called.
  int Flushes() const { return flushes_; }
  bool Aborted() const { return aborted_; }

 private:
  http::HeaderMap header_;
  bool wrote_ = false;
  Reply reply_;
  int flushes_ = 0;
  bool aborted_ = false;
};

}  // namespace vn::testing
