#include "egress/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/integer.h"
#include "base/signal.h"
#include "egress/ssrf_internal.h"
#include "http/outbound.h"

namespace vn::egress {

const base::Error ErrBlockedAddress = base::Error::Sentinel(
    "webhook: refusing to connect: the host does not resolve, or resolves to a blocked address");

namespace {

constexpr std::string_view kDefaultUserAgent = "vigilnest-webhook/1";
// The most of a POST's answer that is read: receivers' answers are not used,
// and a hostile one must not cost memory or time.
constexpr std::size_t kPostAnswerLimit = 16384;

// A URL as it is sent: the text curl reads, and the host and port the
// guarded dial resolves.
struct Target {
  std::string url;
  std::string host;  // without brackets; decoded
  bool literal = false;
  int port = 0;
};

base::Error BadURL(std::string_view why) { return base::Wrap(base::ExternalError(why), "webhook: bad url"); }

Target ParseTarget(std::string_view raw) {
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) throw BadURL(parsed.error().message());
  boost::urls::url u(*parsed);
  const std::string scheme = base::LowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") throw base::Errorf("webhook: refusing scheme {}", base::Quote(scheme));
  u.set_scheme(scheme);
  Target t;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.literal = true;
      break;
    case boost::urls::host_type::name:
      // A percent-encoded name is read differently by different parsers;
      // no real receiver needs one.
      if (u.encoded_host().find('%') != boost::core::string_view::npos) throw BadURL("percent-encoded host");
      break;
    default:
      throw BadURL("unsupported host");
  }
  t.host = u.host_address();
  if (t.host.empty()) throw BadURL("missing host");
  t.port = scheme == "https" ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const auto text = u.port();
    std::optional<int> port = base::ParseInteger<int>(text);
    if (!port || *port < 1 || *port > 65535) {
      throw BadURL("invalid port");
    }
    t.port = *port;
  }
  t.url = std::string(u.buffer());
  return t;
}

}  // namespace

// getaddrinfo cannot be interrupted, so it runs on a thread of its own and
// the caller stops waiting when its context ends; the thread finishes
// (and frees its state) whenever the resolver answers.
std::vector<std::string> SystemResolve(const base::Context& ctx, const std::string& host) {
  struct State {
    std::shared_ptr<base::Signal> done = base::Signal::Make();
    int rc = 0;
    std::vector<std::string> addresses;
  };
  auto state = std::make_shared<State>();
  std::thread([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    state->rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    for (addrinfo* ai = state->rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (ai->ai_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      if (std::find(state->addresses.begin(), state->addresses.end(), buf) == state->addresses.end()) {
        state->addresses.emplace_back(buf);
      }
    }
    if (res != nullptr) ::freeaddrinfo(res);
    state->done->Close();
  }).detach();
  if (base::WaitFor(ctx, *state->done) != base::WaitResult::kSignaled) {
    throw ctx.Err().value_or(base::ErrDeadlineExceeded);
  }
  if (state->rc != 0) throw base::ExternalError(::gai_strerror(state->rc));
  return state->addresses;
}


std::optional<std::string> RequestURL(std::string_view url) {
  try {
    return ParseTarget(url).url;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::string Sign(std::string_view secret, std::string_view payload, std::int64_t timestamp) {
  std::string message = fmt::format("{}.", timestamp);
  message.append(payload);
  return base::HexEncode(base::HmacSha256(secret, message));
}

StatusError::StatusError(int status)
    : base::Error(fmt::format("webhook: endpoint returned {}", status)), status_(status) {}

struct Client::Impl {
  base::Duration timeout;
  base::Duration connect_timeout{};
  Resolver resolver;
  AddressPredicate admit;
  std::string ca_file;

  // Resolves, refuses and sends one request; the caller checks the status.
  // With `status_only` a failure after the answer's headers still answers
  // their status.
  // `session` may be null.
  http::OutboundReply Send(const base::Context& ctx, std::string_view url, const std::string& method,
                           http::HeaderMap headers, std::string_view body, std::size_t limit,
                           bool status_only, http::OutboundSession* session) const;
  // The JSON POST of Deliver and Post: `headers` gains the content type and
  // the user agent; any status but 2xx throws StatusError.
  int Post(const base::Context& ctx, std::string_view url, http::HeaderMap headers, std::string_view body,
           const std::string& user_agent, http::OutboundSession* session) const;
};

http::OutboundReply Client::Impl::Send(const base::Context& parent, std::string_view url, const std::string& method,
                                       http::HeaderMap headers, std::string_view body, std::size_t limit,
                                       bool status_only, http::OutboundSession* session) const {
  const Target target = ParseTarget(url);
  const base::Context ctx = base::Context::WithTimeout(parent, timeout);

  // A failure to reach the destination names the request the way the
  // transport's own failures do (method and URL), so callers that hold a
  // credential in the URL redact every failure alike.
  auto dial_failure = [&](const base::Error& cause) { return http::RequestError(method, target.url, cause); };
  std::vector<std::string> addresses;
  if (target.literal) {
    addresses.push_back(target.host);
  } else {
    try {
      addresses = resolver(ctx, target.host);
    } catch (const std::exception&) {
      if (auto err = ctx.Err()) throw dial_failure(*err);
      throw dial_failure(ErrBlockedAddress);
    }
  }
  if (addresses.empty()) throw dial_failure(base::Errorf("webhook: no usable address for {}", target.host));
  std::vector<std::string> admitted;
  for (const std::string& a : addresses) {
    if (admit(a)) admitted.push_back(a);
  }
  if (admitted.empty()) throw dial_failure(ErrBlockedAddress);

  http::OutboundRequest req;
  req.method = method;
  req.url = target.url;
  req.headers = std::move(headers);
  req.body = std::string(body);
  if (!target.literal) {
    req.pin_host = base::LowerASCII(target.host);
    req.pin_port = target.port;
    req.pin_addresses = std::move(admitted);
  }
  req.admit = admit;
  req.timeout = timeout;
  req.connect_timeout = connect_timeout;
  req.body_limit = limit;
  req.keep_status_on_body_failure = status_only;
  req.ca_file = ca_file;
  try {
    return http::SendOutbound(ctx, req, session);
  } catch (const base::Error& e) {
    if (e.Is(http::ErrAddressRefused)) throw dial_failure(ErrBlockedAddress);
    throw;
  }
}

int Client::Impl::Post(const base::Context& ctx, std::string_view url, http::HeaderMap headers,
                       std::string_view body, const std::string& user_agent,
                       http::OutboundSession* session) const {
  headers.Set("Content-Type", "application/json");
  headers.Set("User-Agent", user_agent);
  // A receiver's answer is its status: the body is read only to be
  // discarded, so failing to read it does not undo the answer.
  http::OutboundReply reply = Send(ctx, url, "POST", std::move(headers), body, kPostAnswerLimit, true, session);
  if (reply.status < 200 || reply.status > 299) throw StatusError(reply.status);
  return reply.status;
}

Client::Client(ClientOptions options) : user_agent_(std::move(options.user_agent)) {
  if (user_agent_.empty()) user_agent_ = kDefaultUserAgent;
  auto impl = std::make_shared<Impl>();
  impl->timeout = options.timeout;
  impl->connect_timeout = options.connect_timeout;
  impl->resolver = options.resolver ? std::move(options.resolver) : Resolver(&SystemResolve);
  if (options.admit) {
    impl->admit = std::move(options.admit);
  } else if (options.allow_loopback) {
    impl->admit = [](std::string_view a) { return !IsBlockedIP(a) || internal::IsLoopbackIP(a); };
  } else {
    impl->admit = [](std::string_view a) { return !IsBlockedIP(a); };
  }
  impl->ca_file = std::move(options.ca_file);
  impl_ = std::move(impl);
  // The daemon builds its clients at start: the host's own addresses are
  // read then, not on the first delivery.
  internal::RefreshLocalAddresses();
}

Client Client::NewLoopbackClientForTests(base::Duration timeout) {
  ClientOptions options;
  options.timeout = timeout;
  options.allow_loopback = true;
  return Client(std::move(options));
}

Client::Session::Session(const void* owner) : owner_(owner) {}
Client::Session::~Session() = default;
Client::Session::Session(Session&&) noexcept = default;
Client::Session& Client::Session::operator=(Session&&) noexcept = default;

Client::Session Client::NewSession() const { return Session(impl_.get()); }

http::OutboundSession* Client::connectionsOf(Session* session) const {
  // A session of another client (another address predicate) would hand
  // this client connections it never checked.
  if (session == nullptr || session->owner_ != impl_.get()) return nullptr;
  // Made on first use: a sender's session holds one per client, and most
  // use only one of them.
  if (!session->connections_) session->connections_ = std::make_unique<http::OutboundSession>();
  return session->connections_.get();
}

const std::string& Client::UserAgent() const { return user_agent_; }

void Client::SetUserAgent(std::string user_agent) {
  user_agent_ = user_agent.empty() ? std::string(kDefaultUserAgent) : std::move(user_agent);
}

int Client::Deliver(const base::Context& ctx, std::string_view url, std::string_view secret,
                    std::string_view payload, std::int64_t now, Session* session) const {
  http::HeaderMap headers;
  headers.Set("X-Vigilnest-Timestamp", fmt::format("{}", now));
  headers.Set("X-Vigilnest-Signature", Sign(secret, payload, now));
  return impl_->Post(ctx, url, std::move(headers), payload, user_agent_, connectionsOf(session));
}

int Client::Post(const base::Context& ctx, std::string_view url, std::string_view body, Session* session) const {
  return impl_->Post(ctx, url, {}, body, user_agent_, connectionsOf(session));
}

Client::Document Client::GetDocument(const base::Context& ctx, std::string_view url, std::size_t limit) const {
  http::HeaderMap headers;
  headers.Set("Accept", "application/json");
  headers.Set("User-Agent", user_agent_);
  http::OutboundReply reply = impl_->Send(ctx, url, "GET", std::move(headers), {}, limit, false, nullptr);
  if (reply.status < 200 || reply.status > 299) throw StatusError(reply.status);
  return Document{std::move(reply.body), std::move(reply.headers)};
}

http::OutboundReply Client::Send(const base::Context& ctx, std::string_view method, std::string_view url,
                                 http::HeaderMap headers, std::string_view body, std::size_t limit) const {
  return impl_->Send(ctx, url, std::string(method), std::move(headers), body, limit, true, nullptr);
}

std::string Client::Get(const base::Context& ctx, std::string_view url, std::size_t limit) const {
  return GetDocument(ctx, url, limit).body;
}

}  // namespace vn::egress
