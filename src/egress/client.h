// The guarded outbound HTTP client: every request to a destination a tenant
// chose (a signed webhook, a Slack or Discord URL, the relay) goes through
// it. The guard sits at connect time: the host is resolved once, only
// addresses the refusal predicate admits are dialled, and the socket that is
// opened is checked again, so neither a literal nor a host name that
// resolves (or re-resolves) to loopback, private, link-local or other
// special-purpose space is ever reached. Only http and https, redirects are
// never followed, one timeout bounds the request, and at most 16384 bytes
// of an answer are read (a caller's limit for a GET). A connection is
// reused only inside a Session of the same client: the address a kept-alive
// connection reaches was admitted when it was opened, and every request
// still resolves its host and is refused when no address is admitted.
//
//   egress::Client client(egress::ClientOptions{});
//   int status = client.Deliver(ctx, url, secret, payload, now);  // throws on failure
//
//   egress::Client::Session session = client.NewSession();     // one caller's run of sends
//   client.Deliver(ctx, url, secret, payload, now, &session);    // may reuse its connection
//
// Thread-safety: a Client is fixed after construction and may be used by
// any number of threads at once; a Session by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/header_map.h"

namespace vn::http {
class OutboundSession;
struct OutboundReply;
}  // namespace vn::http

namespace vn::egress {

// "webhook: refusing to connect: the host does not resolve, or resolves to
// a blocked address".
extern const base::Error ErrBlockedAddress;

// The refusal predicate, the one address guard of the whole system: true
// for a text that is not an IP address literal, and for unspecified,
// loopback, link-local, multicast and the refused special-purpose networks.
// An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
bool IsBlockedIP(std::string_view address);

// `url` as the client sends it and names it in its errors (the scheme
// lower-cased, the rest as written); nullopt for a URL the client refuses
// before sending, whose errors never quote it.
std::optional<std::string> RequestURL(std::string_view url);

// HMAC-SHA256 keyed with `secret` over the decimal timestamp, "." and the
// payload, as 64 lowercase hex characters.
std::string Sign(std::string_view secret, std::string_view payload, std::int64_t timestamp);

// A non-2xx answer: "webhook: endpoint returned %d".
class StatusError : public base::Error {
 public:
  explicit StatusError(int status);
  int Status() const { return status_; }
  VN_ERROR_CLONE(StatusError)

 private:
  int status_;
};

// Resolves a host name to address literals, in the resolver's order;
// throws when it does not resolve. Called once per request with the URL's
// host as written (an IP literal in the URL is used as it is, without a
// call), under the request's context. Tests inject their own.
using Resolver = std::function<std::vector<std::string>(const base::Context& ctx, const std::string& host)>;
// The system resolver (getaddrinfo) as a Resolver: the host's addresses,
// each once; throws the context's error when it ends first, or the
// resolver's failure. A lookup that outlives the wait finishes on its own
// thread.
std::vector<std::string> SystemResolve(const base::Context& ctx, const std::string& host);
// Whether an address may be dialled.
using AddressPredicate = std::function<bool(std::string_view address)>;

struct ClientOptions {
  base::Duration timeout = std::chrono::seconds(10);  // connect, TLS, headers and the whole request
  base::Duration connect_timeout{};                   // connect and TLS alone; zero: `timeout`
  std::string user_agent;                             // empty: "vigilnest-webhook/1"
  bool allow_loopback = false;                        // the loopback variant (--unsafe-loopback-webhooks)
  Resolver resolver;                                  // empty: the system resolver
  AddressPredicate admit;                             // empty: !IsBlockedIP (or loopback too)
  std::string ca_file;                                // empty: the system's trust store
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // The loopback variant: as the guarded client, but loopback addresses
  // are admitted; every other refused range stays refused.
  static Client NewLoopbackClientForTests(base::Duration timeout);

  const std::string& UserAgent() const;
  void SetUserAgent(std::string user_agent);  // before the client is shared

  // Connections kept alive between the requests of one caller (a delivery
  // pass's sends to one endpoint), closed when the session is destroyed
  // and never older than a minute. A session serves only the client that
  // made it (and its copies); given to another client it is not used, so a
  // connection one address predicate admitted never serves another.
  class Session {
   public:
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;

   private:
    friend class Client;
    explicit Session(const void* owner);
    const void* owner_;  // the Impl of the client that made it
    std::unique_ptr<http::OutboundSession> connections_;  // made on first use
  };
  Session NewSession() const;

  // The signed JSON POST: headers X-Vigilnest-Timestamp (`now`, Unix
  // seconds) and X-Vigilnest-Signature (Sign over the payload). Answers the
  // 2xx status; throws StatusError for any other status (a redirect
  // included), "webhook: bad url: ...", "webhook: refusing scheme \"x\"",
  // ErrBlockedAddress, "webhook: no usable address for <host>", the
  // context's ErrCanceled or ErrDeadlineExceeded (also when the timeout
  // passes), or the transport's failure (whose text may hold the URL:
  // callers redact it). Once the answer's status arrived, a failure while
  // reading its body does not change the result.
  // With a session (which must outlive the call) the POST may go over a
  // connection an earlier request of the session opened to the same place.
  int Deliver(const base::Context& ctx, std::string_view url, std::string_view secret, std::string_view payload,
              std::int64_t now, Session* session = nullptr) const;
  // The same POST without the signature headers.
  int Post(const base::Context& ctx, std::string_view url, std::string_view body, Session* session = nullptr) const;
  // A GET (Accept: application/json); the body cut at `limit` bytes, and
  // the answer's headers. Throws as Post, and also when reading the body
  // (up to the limit) fails.
  struct Document {
    std::string body;
    http::HeaderMap headers;
  };
  Document GetDocument(const base::Context& ctx, std::string_view url, std::size_t limit) const;
  std::string Get(const base::Context& ctx, std::string_view url, std::size_t limit) const;
  // One request of any method sent as given: `headers` exactly (no user
  // agent or content type added), `body` whenever it is not empty. Answers
  // the reply of any status, a redirect included, with at most `limit`
  // bytes of its body; once the status arrived, a failure while reading the
  // body does not change the result. Throws as Post, without StatusError.
  http::OutboundReply Send(const base::Context& ctx, std::string_view method, std::string_view url,
                           http::HeaderMap headers, std::string_view body, std::size_t limit) const;

 private:
  struct Impl;
  // The session's connections when `session` belongs to this client, else
  // null.
  http::OutboundSession* connectionsOf(Session* session) const;

  std::shared_ptr<const Impl> impl_;
  std::string user_agent_;
};

}  // namespace vn::egress
