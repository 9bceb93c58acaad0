// FakeTransport: a Transport for tests that records every request and
// answers from a script, so tracker calls can be checked without a network.
//
//   tracker::FakeTransport t;
//   t.Answer(201, R"({"number":1})");
//   tracker::Client(t, tracker).Create(ctx, "title", "body", {});
//   EXPECT_EQ(t.Requests()[0].url, "https://api.github.com/repos/team/api/issues");
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "http/header_map.h"
#include "http/outbound.h"
#include "tracker/client.h"

namespace vn::tracker {

struct Recorded {
  std::string method;
  std::string url;
  http::HeaderMap headers;
  std::string body;
  std::size_t limit = 0;
};

class FakeTransport final : public Transport {
 public:
  // Answers every later request with `status` and `body` (until changed).
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = {};
    failure_.reset();
    status_ = status;
    body_ = std::move(body);
  }
  // Throws `err` for every later request, as a transport that got no answer.
  void Fail(const base::Error& err) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = {};
    failure_ = err;
  }
  // Answers through `handler` from now on.
  void Handle(std::function<http::OutboundReply(const Recorded&)> handler) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(handler);
  }
  // Forgets the requests recorded so far.
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    requests_.clear();
  }
  std::vector<Recorded> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  http::OutboundReply Send(const base::Context&, std::string_view method, std::string_view url,
                           http::HeaderMap headers, std::string_view body, std::size_t limit) const override {
    Recorded rec{std::string(method), std::string(url), std::move(headers), std::string(body), limit};
    std::function<http::OutboundReply(const Recorded&)> handler;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(rec);
      if (failure_) throw *failure_;
      handler = handler_;
      if (!handler) {
        http::OutboundReply r;
        r.status = status_;
        r.body = body_;
        return r;
      }
    }
    return handler(rec);
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Recorded> requests_ VN_GUARDED_BY(mu_);
  std::function<http::OutboundReply(const Recorded&)> handler_ VN_GUARDED_BY(mu_);
  std::optional<base::Error> failure_ VN_GUARDED_BY(mu_);
  int status_ VN_GUARDED_BY(mu_) = 200;
  std::string body_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::tracker
