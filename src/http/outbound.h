// One outbound HTTP request over libcurl, with the limits a daemon needs
// when the destination is not its own: the addresses to dial can be pinned
// (so the host is not resolved a second time), every socket curl opens is
// put to a predicate first, one timeout bounds the whole exchange, the
// answer's body is read only up to a cap, and the caller's context cancels
// the request at any point. Redirects are never followed, no proxy is used
// (whatever the environment says), and only http and https are spoken. A
// connection outlives its request only inside an OutboundSession, which
// keeps it for the session's later requests to the same place.
//
//   http::OutboundRequest req{.method = "POST", .url = url, .body = "{}"};
//   req.headers.Set("Content-Type", "application/json");
//   http::OutboundReply reply = http::SendOutbound(ctx, req);   // throws on failure
//
//   http::OutboundSession session;                    // one caller's run of requests
//   for (...) http::SendOutbound(ctx, req, &session);  // may reuse a kept-alive connection
//
// Thread-safety: SendOutbound may be called from any number of threads at
// once; each call uses its own curl handles. An OutboundSession is used by
// one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/header_map.h"

namespace vn::http {

// "http: refusing to connect to a refused address": every address the
// request would have connected to was refused by its predicate.
extern const base::Error ErrAddressRefused;

struct OutboundRequest {
  std::string method = "GET";  // any method; a POST always sends `body`, others when it is not empty
  std::string url{};            // absolute http or https URL, as curl is to read it
  HeaderMap headers{};  // sent as given; curl's own Accept, Expect and Content-Type are dropped unless set here
  std::string body{};

  // When not empty, `pin_host` (the URL's host as curl reads it, lower case)
  // at `pin_port` is dialled at these address literals, in this order,
  // without resolving it again. TLS still verifies the URL's host.
  std::string pin_host{};
  int pin_port = 0;
  std::vector<std::string> pin_addresses{};

  // When set, every socket curl opens is first checked against it (the
  // address as a literal, IPv4-mapped IPv6 printed as ::ffff:a.b.c.d); a
  // refused address is not connected to.
  std::function<bool(std::string_view address)> admit{};

  base::Duration timeout = std::chrono::seconds(10);  // connect, TLS, headers, whole request
  base::Duration connect_timeout{};                   // connect and TLS alone; zero: `timeout`
  std::size_t body_limit = 16384;  // bytes of the answer kept; the rest is not read
  std::string ca_file{};           // empty: the system's trust store
  // When set, a failure after the answer's headers arrived (the peer hanging
  // up mid-body, the time running out, a cancellation) is not thrown: the
  // reply keeps its status and the part of the body read, with
  // `body_failed` set. For callers that act on the status alone.
  bool keep_status_on_body_failure = false;
  // Speak HTTP/2: negotiated over TLS, and with prior knowledge over plain
  // http (a loopback stand-in). Services that require it (APNs) set it.
  bool http2 = false;
};

struct OutboundReply {
  int status = 0;
  HeaderMap headers;       // of the final answer (interim 1xx answers dropped)
  std::string body;        // at most body_limit bytes
  bool truncated = false;  // the body went on past body_limit
  bool body_failed = false;  // reading the body failed (keep_status_on_body_failure only)
};

// A failure of one outbound request, naming it: its text is `METHOD "url":
// cause`, and the cause stays in the chain (Is and As find it). Callers that
// must not show the URL rebuild their text from the parts.
class RequestError : public base::Error {
 public:
  RequestError(std::string method, std::string url, const base::Error& cause);
  const std::string& Method() const { return method_; }
  const std::string& URL() const { return url_; }
  VN_ERROR_CLONE(RequestError)

 private:
  std::string method_;
  std::string url_;
};

// Connections kept open between the requests of one caller. A request sent
// with a session may go over a connection that an earlier request of the
// same session opened to the same scheme, host and port (and was answered
// in full on), instead of dialling anew; `admit` was put to that
// connection's address when it was opened, and is not asked again. A kept
// connection is never older than kMaxSessionConnectionAge, and the session
// keeps at most kMaxSessionConnections idle ones. Every connection closes
// when the session is destroyed. Requests with different `admit`
// predicates must never share a session: a connection one predicate
// admitted would serve the other.
//
// Thread-safety: one thread at a time; the session may move between
// threads between requests.
class OutboundSession {
 public:
  OutboundSession();
  ~OutboundSession();
  OutboundSession(const OutboundSession&) = delete;
  OutboundSession& operator=(const OutboundSession&) = delete;

  struct Impl;

 private:
  friend struct OutboundSessionAccess;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::chrono::seconds kMaxSessionConnectionAge{60};
inline constexpr long kMaxSessionConnections = 4;

// Sends `req` and reads the answer. Any status is an answer, a redirect
// included; with keep_status_on_body_failure, once the headers arrived.
// Throws, each as a RequestError (so the text holds the URL: callers
// that put credentials in URLs redact it) around:
//   - ErrAddressRefused when the last address tried was refused by `admit`
//     and no connection was made;
//   - base::ErrCanceled when `ctx` is cancelled;
//   - base::ErrDeadlineExceeded when `ctx`'s deadline or `timeout` passes
//     (with curl's description after it);
//   - otherwise curl's failure (connection, TLS, a malformed answer, a body
//     cut short by the peer) through base::ExternalError.
// Without a session the request's connection closes when it ends; with one
// (which must outlive the call) it may be kept for the session's next
// request.
OutboundReply SendOutbound(const base::Context& ctx, const OutboundRequest& req, OutboundSession* session = nullptr);

}  // namespace vn::http
