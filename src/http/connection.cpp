#include "http/connection_internal.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/log.h"
#include "http/json_error_internal.h"

namespace vn::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Room in the buffer beyond the header limit, so the parser (not the
// buffer) is what refuses an oversized header.
constexpr std::size_t kBufferSlack = 8 * 1024;
// After a reply that closes the connection, unread input is drained for at
// most this long (and this much) before closing, so the close does not
// reset the connection under the client before it has read the reply.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 4 << 20;

// A 503 with Retry-After, as every refusal for load the front makes.
Reply BusyReply(std::string_view message) {
  Reply r;
  r.status = 503;
  r.header.Set("Content-Type", "application/json");
  r.header.Set("X-Content-Type-Options", "nosniff");
  r.header.Set("Retry-After", "5");
  r.body = JSONErrorBody(message);
  return r;
}

Reply PlainReply(int status) {
  Reply r;
  r.status = status;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  r.body = std::to_string(status);
  r.body += ' ';
  r.body += reason;
  return r;
}

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// Parses one request straight into a Request: the request line and header
// fields as they arrive, and at most `cap` bytes of the body (the rest of a
// longer body is consumed and dropped; the connection is not reused then).
class Connection::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(std::size_t header_limit) : request(std::make_unique<Request>()) {
    this->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The body keeps its own cap; the parser must not refuse a long
    // declared length before we have read what we keep.
    this->body_limit(boost::none);
  }

  std::unique_ptr<Request> request;
  std::string body;
  std::size_t cap = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    request->SetMethod(std::string(method));
    if (!request->SetTarget(std::string_view(target.data(), target.size()))) {
      ec = bhttp::error::bad_target;
      return;
    }
    request->SetVersion(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    request->MutableHeader().Add(std::string_view(name.data(), name.size()),
                                 std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, cap)));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    Keep(data);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    Keep(data);
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  void Keep(beast::string_view data) {
    std::size_t room = cap > body.size() ? cap - body.size() : 0;
    body.append(data.data(), std::min(room, data.size()));
  }
};

// --- IoLoop ---

IoLoop::IoLoop(ConnectionOwner& owner) : owner_(owner), scratch_(new char[kReadChunk]) {}

void IoLoop::Run() { ioc_.run(); }

void IoLoop::Submit(Connection* c) {
  if (pending_.empty()) asio::post(ioc_, [this] { Flush(); });
  pending_.push_back(c);
}

void IoLoop::Flush() {
  // Refusals come back through Reply, never through Submit: pending_ does
  // not change under the call.
  owner_.Submit(pending_.data(), pending_.size());
  pending_.clear();
}

void IoLoop::Reply(std::shared_ptr<Connection> c) {
  bool post;
  {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(c));
    post = !delivery_posted_;
    delivery_posted_ = true;
  }
  // Only the first reply of a batch wakes the loop; the others ride along.
  if (post) asio::post(ioc_, [this] { DeliverReplies(); });
}

void IoLoop::DeliverReplies() {
  {
    std::lock_guard lock(mu_);
    delivering_.swap(replies_);
    delivery_posted_ = false;
  }
  for (auto& c : delivering_) c->OnReply();
  delivering_.clear();
}

// --- Connection ---

Connection::Connection(ConnectionOwner& owner, IoLoop& loop, tcp::socket socket, bool refused)
    : owner_(owner),
      loop_(loop),
      options_(owner.Options()),
      refused_(refused),
      socket_(std::move(socket)),
      timer_(loop.Context()),
      buffer_(options_.max_header_bytes + kBufferSlack) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) {
    asio::ip::address addr = peer.address();
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    remote_ip_ = addr.to_string();
    remote_port_ = peer.port();
  }
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  // Reads and writes are tried at once and only wait when the socket says
  // so.
  socket_.non_blocking(true, ec);
}

Connection::~Connection() = default;

void Connection::SetDeadline(std::chrono::milliseconds d) {
  deadline_ = Clock::now() + d;
  ArmTimer(deadline_);
}

void Connection::ArmTimer(Clock::time_point at) {
  if (timer_pending_ && timer_expiry_ <= at) return;  // OnTimer re-arms for the rest
  timer_pending_ = true;
  timer_expiry_ = at;
  std::uint64_t gen = ++timer_gen_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code&) { self->OnTimer(gen); });
}

void Connection::OnTimer(std::uint64_t gen) {
  if (gen != timer_gen_) return;  // re-armed or cancelled since
  timer_pending_ = false;
  if (state_ == State::kClosed || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) {
    ArmTimer(deadline_);  // the deadline moved later since this expiry was set
    return;
  }
  OnTimeout();
}

void Connection::OnTimeout() {
  switch (state_) {
    case State::kReading:
      if (header_done_) {
        // The body is late.
        if (waiting_) {
          boost::system::error_code ec;
          socket_.cancel(ec);
          waiting_ = false;
        }
        SendLocal(BusyReply("request body arrived too slowly"));
        return;
      }
      Close();
      return;
    case State::kNew:
    case State::kIdle:
    case State::kLingering:
      Close();
      return;
    default:
      return;
  }
}

void Connection::Start() {
  if (state_ == State::kClosed) return;  // drained before it started
  if (refused_) {
    // Answered before the request arrives: the client learns at once that
    // it should come back later, and the lingering close reads (and drops)
    // its request so the close does not reset the reply away.
    SendLocal(BusyReply("too many connections"));
    return;
  }
  SetDeadline(options_.read_header_timeout);
  WaitReadable();
}

void Connection::Drain() {
  draining_ = true;
  if (state_ == State::kNew || state_ == State::kIdle) Close();
}

void Connection::ForceClose() { Close(); }

void Connection::WaitReadable() {
  waiting_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
}

void Connection::OnReadable(const boost::system::error_code& ec) {
  // A cancelled wait: whoever cancelled it has moved on (and cleared
  // waiting_, which may belong to a newer wait by now).
  if (ec == asio::error::operation_aborted) return;
  waiting_ = false;
  switch (state_) {
    case State::kNew:
    case State::kIdle:
      if (ec) {
        Close();
        return;
      }
      // The idle timeout ends with the first byte; the header has its own
      // (counted from the accept for the first request).
      if (state_ == State::kIdle) SetDeadline(options_.read_header_timeout);
      BeginRequest();
      ReadAvailable();
      return;
    case State::kReading:
      if (ec) {
        Close();
        return;
      }
      ReadAvailable();
      return;
    case State::kHandling:
      if (!ec) CheckPeer();
      return;
    case State::kWriting:
      // The next request, or the end: looked at once the reply is out.
      readable_ = true;
      return;
    case State::kLingering:
      Discard();
      return;
    case State::kClosed:
      return;
  }
}

void Connection::BeginRequest() {
  owner_.Began();
  state_ = State::kReading;
  header_done_ = false;
  parser_ = std::make_unique<Parser>(options_.max_header_bytes);
}

void Connection::ReadAvailable() {
  // Bytes already buffered (pipelined, or a header in progress) first.
  if (buffer_.size() > 0 && !ParseBuffered()) return;
  for (;;) {
    char* scratch = loop_.Scratch();
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(scratch, kReadChunk), ec);
    if (WouldBlock(ec)) {
      if (!waiting_) WaitReadable();
      return;
    }
    if (ec) {
      // The client closed or failed before its request was complete.
      Close();
      return;
    }
    if (buffer_.size() > 0) {
      if (n > buffer_.max_size() - buffer_.size()) {
        // Only a header can fill the buffer: bodies are consumed as they
        // come.
        SendLocal(PlainReply(431));
        return;
      }
      Keep(scratch, n);
      if (!ParseBuffered()) return;
      continue;
    }
    // Nothing buffered: parse straight from the scratch, and keep only what
    // the parser could not use yet (a header in progress, or the start of
    // the next request).
    std::size_t used = 0;
    Fed fed = Feed(scratch, n, used);
    if (fed == Fed::kAnswered) return;
    if (used < n) Keep(scratch + used, n - used);
    if (fed == Fed::kComplete) {
      Dispatch();
      return;
    }
  }
}

void Connection::Keep(const char* data, std::size_t n) {
  auto dst = buffer_.prepare(n);
  std::memcpy(dst.data(), data, n);
  buffer_.commit(n);
}

bool Connection::ParseBuffered() {
  std::size_t used = 0;
  Fed fed = Feed(static_cast<const char*>(buffer_.data().data()), buffer_.size(), used);
  if (fed == Fed::kAnswered) return false;
  buffer_.consume(used);
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  if (fed == Fed::kComplete) {
    Dispatch();
    return false;
  }
  return true;
}

Connection::Fed Connection::Feed(const char* data, std::size_t n, std::size_t& used) {
  auto& p = *parser_;
  used = 0;
  for (;;) {
    if (used == n) return Fed::kMore;
    beast::error_code ec;
    used += p.put(asio::buffer(data + used, n - used), ec);
    if (header_done_ && p.body.size() > body_limit_) {
      // Past the limit: the handler gets limit+1 bytes, the rest is never
      // read, and the connection closes after the reply.
      keep_alive_ = false;
      return Fed::kComplete;
    }
    if (ec == bhttp::error::need_more) return Fed::kMore;
    if (ec) {
      SendLocal(PlainReply(ec == bhttp::error::header_limit ? 431 : 400));
      return Fed::kAnswered;
    }
    if (!header_done_) {
      if (!p.is_header_done()) continue;
      header_done_ = true;
      if (!OnHeader()) return Fed::kAnswered;
    }
    if (p.is_done()) return Fed::kComplete;
  }
}

bool Connection::OnHeader() {
  auto& p = *parser_;
  Request& r = *p.request;
  version_ = r.Version();
  HeaderMap& h = r.MutableHeader();
  if (r.Host().empty()) {
    if (auto host = h.Get("Host")) {
      r.SetHost(std::string(*host));
    } else if (version_ >= 11) {
      // HTTP/1.1 requires Host.
      SendLocal(PlainReply(400));
      return false;
    }
  }
  if (auto len = p.content_length()) r.SetContentLength(*len);
  r.SetRemote(remote_ip_, remote_port_);
  keep_alive_ = p.keep_alive();
  head_request_ = r.Method() == "HEAD";

  body_limit_ = kDefaultBodyLimit;
  if (options_.body_limit) {
    try {
      body_limit_ = options_.body_limit(r);
    } catch (const std::exception& e) {
      base::Log("http: body limit of {} {}: {}", r.Method(), r.Path(), e.what());
    }
  }
  if (p.is_done()) return true;  // no body: nothing to wait for

  p.cap = body_limit_ == std::numeric_limits<std::size_t>::max() ? body_limit_ : body_limit_ + 1;
  p.eager(true);
  // The header timeout ends here; the body has its own budget.
  SetDeadline(options_.body_read_budget);

  if (version_ >= 11) {
    auto expect = h.Get("Expect");
    if (expect && HasToken(*expect, "100-continue")) {
      // Tiny, and the client waits for it: written at once. Should the
      // socket not take it whole, the client's body is not coming anyway
      // until it does; the body budget still runs.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // Tiny, and sent before anything else on this request: the socket's
      // buffer takes it whole, unless the client is gone.
      boost::system::error_code ec;
      std::size_t n = socket_.write_some(asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec || n != kContinue.size()) {
        Close();
        return false;
      }
    }
  }
  return true;
}

void Connection::Dispatch() {
  ClearDeadline();
  request_ = std::move(parser_->request);
  request_->SetBody(std::move(parser_->body));
  parser_.reset();
  // A handler may park for long; an empty read buffer is not kept meanwhile.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  request_->SetContext(ctx);
  request_->SetParkHook(&owner_.Parking());
  ctx_ = ctx;
  handler_ctx_ = std::move(ctx);
  state_ = State::kHandling;
  peer_gone_ = false;
  readable_ = false;
  self_ = shared_from_this();
  loop_.Submit(this);
  // Watch for the client going away; the same wait then serves for the
  // next request. A client whose next request is already here has not gone
  // away: its end of input (after pipelining) must not cancel this one.
  if (buffer_.size() == 0 && !waiting_) WaitReadable();
}

void Connection::CheckPeer() {
  char c;
  ssize_t r = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) {
    readable_ = true;  // the next request: it waits its turn
    return;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    WaitReadable();
    return;
  }
  // End of input or a reset: the client is gone.
  peer_gone_ = true;
  ctx_->Cancel();
}

void Connection::Run() {
  // Only HTTP/1.1 frames a body in chunks; a HEAD reply sends no body.
  BufferedWriter w(version_ >= 11 && !head_request_
                       ? BufferedWriter::PartSender([this](const Reply& part, bool first) { return SendPart(part, first); })
                       : BufferedWriter::PartSender());
  bool failed = false;
  try {
    owner_.Serve(w, *request_);
  } catch (const std::exception& e) {
    base::Log("http: panic serving {}: {}", request_->RemoteAddr(), e.what());
    failed = true;
  } catch (...) {
    base::Log("http: panic serving {}: {}", request_->RemoteAddr(), base::FromCurrentException().what());
    failed = true;
  }
  // The request is over for whatever the handler started with its context.
  handler_ctx_->Cancel();
  streamed_ = w.Streamed();
  reply_ = w.Take();
  // An aborted reply is never completed: the connection closes instead.
  failed_ = failed || w.Aborted();
  IoLoop& loop = loop_;
  loop.Reply(std::move(self_));
}

void Connection::Refuse() {
  reply_ = BusyReply("server is busy");
  failed_ = false;
  streamed_ = false;
  IoLoop& loop = loop_;
  loop.Reply(std::move(self_));
}

void Connection::OnReply() {
  request_.reset();
  ctx_.reset();
  handler_ctx_.reset();
  Reply reply = std::move(reply_);
  reply_ = Reply{};
  if (state_ != State::kHandling) return;  // force-closed meanwhile
  if (failed_) {
    Close();
    return;
  }
  bool close = !keep_alive_ || peer_gone_ || draining_ || owner_.Draining() || WantsClose(reply);
  if (streamed_) {
    // The head and the earlier parts are out: the rest and the end.
    out_head_.clear();
    out_body_.clear();
    AppendChunk(out_body_, reply.body);
    out_body_ += kLastChunk;
    Send(close);
    return;
  }
  out_head_ = SerializeHead(reply, {.version = version_, .head_request = head_request_, .close = close});
  if (!head_request_ && !BodyForbidden(reply.status)) out_body_ = std::move(reply.body);
  Send(close);
}

void Connection::SendLocal(Reply reply) {
  ClearDeadline();
  request_.reset();
  parser_.reset();
  out_head_ = SerializeHead(reply, {.version = 11, .head_request = false, .close = true});
  out_body_ = std::move(reply.body);
  Send(true);
}

void Connection::Send(bool close) {
  state_ = State::kWriting;
  close_after_write_ = close;
  // Most replies fit the socket's buffer: one write, no wait.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head_), asio::buffer(out_body_)};
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(buffers, ec);
  if (ec && !WouldBlock(ec)) {
    OnWritten(ec);
    return;
  }
  if (!ec && n == out_head_.size() + out_body_.size()) {
    OnWritten({});
    return;
  }
  if (ec) n = 0;
  if (n < out_head_.size()) {
    out_head_.erase(0, n);
  } else {
    out_body_.erase(0, n - out_head_.size());
    out_head_.clear();
  }
  buffers = {asio::buffer(out_head_), asio::buffer(out_body_)};
  asio::async_write(socket_, buffers, [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
    self->OnWritten(wec);
  });
}

void Connection::OnWritten(const boost::system::error_code& ec) {
  if (state_ != State::kWriting) return;
  // Give the reply's memory back now: an idle connection keeps nothing.
  std::string().swap(out_head_);
  std::string().swap(out_body_);
  if (ec) {
    Close();
    return;
  }
  if (close_after_write_ || draining_ || owner_.Draining()) {
    LingeringClose();
    return;
  }
  state_ = State::kIdle;
  if (buffer_.size() > 0 || readable_) {
    // The next request has begun.
    readable_ = false;
    SetDeadline(options_.read_header_timeout);
    BeginRequest();
    ReadAvailable();
    return;
  }
  buffer_.shrink_to_fit();
  SetDeadline(options_.idle_timeout);
  if (!waiting_) WaitReadable();
}

void Connection::LingeringClose() {
  state_ = State::kLingering;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  SetDeadline(kLingerTime);
  buffer_.clear();
  buffer_.shrink_to_fit();
  discarded_ = 0;
  Discard();
}

void Connection::Discard() {
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(loop_.Scratch(), kReadChunk), ec);
    if (WouldBlock(ec)) {
      if (!waiting_) WaitReadable();
      return;
    }
    discarded_ += n;
    if (ec || discarded_ > kLingerBytes) {
      Close();
      return;
    }
  }
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  bool handling = state_ == State::kHandling;
  state_ = State::kClosed;
  ClearDeadline();
  ++timer_gen_;
  timer_pending_ = false;
  timer_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // The worker may still be running the handler with request_; only its
  // context is touched here.
  if (handling && ctx_) ctx_->Cancel();
  owner_.Closed(this);
}

}  // namespace vn::http::internal
