#include "http/connection_internal.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Bytes asked of the socket per read. Small enough that a header costs
// little, large enough that a 256 KiB body takes few reads.
constexpr std::size_t kReadChunk = 16 * 1024;
// Room in the buffer beyond the header limit, so the parser (not the
// buffer) is what refuses an oversized header.
constexpr std::size_t kBufferSlack = 8 * 1024;
// After a reply that closes the connection, unread input is drained for at
// most this long (and this much) before closing, so the close does not
// reset the connection under the client before it has read the reply.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 4 << 20;

// A request body kept in a string, of which at most `cap` bytes are kept:
// the rest of a longer body is consumed and dropped, and the connection is
// not reused.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t cap = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        total += b.size();
        std::size_t room = body_.cap > body_.data.size() ? body_.cap - body_.data.size() : 0;
        body_.data.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
      }
      return total;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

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

}  // namespace

struct Connection::Parser {
  bhttp::request_parser<CappedBody> p;
};

Connection::Connection(ConnectionOwner& owner, tcp::socket socket, bool refused)
    : owner_(owner),
      options_(owner.Options()),
      refused_(refused),
      executor_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(executor_),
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
}

Connection::~Connection() = default;

void Connection::ArmTimer(std::chrono::milliseconds d) {
  std::uint64_t gen = ++timer_gen_;
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
    if (!ec && gen == self->timer_gen_) self->OnTimeout();
  });
}

void Connection::DisarmTimer() {
  ++timer_gen_;
  timer_.cancel();
}

void Connection::OnTimeout() {
  boost::system::error_code ec;
  switch (state_) {
    case State::kReading:
      if (header_done_) {
        // The body is late: stop the read; OnRead answers 503.
        slow_body_ = true;
        socket_.cancel(ec);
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
  ArmTimer(options_.read_header_timeout);
  WaitForRequest();
}

void Connection::Drain() {
  draining_ = true;
  if (state_ == State::kNew || state_ == State::kIdle) Close();
}

void Connection::ForceClose() { Close(); }

void Connection::WaitForRequest() {
  if (buffer_.size() > 0) {
    // A pipelined request is already here.
    BeginRequest();
    Parse();
    return;
  }
  // Wait for readability rather than read: no buffer is held while idle.
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
}

void Connection::OnReadable(const boost::system::error_code& ec) {
  if (state_ != State::kNew && state_ != State::kIdle) return;
  if (ec) {
    Close();
    return;
  }
  // The idle timeout ends with the first byte; the header has its own.
  if (state_ == State::kIdle) ArmTimer(options_.read_header_timeout);
  BeginRequest();
  ReadMore();
}

void Connection::BeginRequest() {
  state_ = State::kReading;
  header_done_ = false;
  slow_body_ = false;
  parser_ = std::make_unique<Parser>();
  parser_->p.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The body reader keeps its own cap; the parser must not refuse a long
  // declared length before we have read what we keep.
  parser_->p.body_limit(boost::none);
}

void Connection::ReadMore() {
  std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    // Only a header can fill the buffer: bodies are consumed as they come.
    SendLocal(PlainReply(431));
    return;
  }
  socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void Connection::OnRead(const boost::system::error_code& ec, std::size_t bytes) {
  if (state_ != State::kReading) return;
  buffer_.commit(bytes);
  if (slow_body_) {
    SendLocal(BusyReply("request body arrived too slowly"));
    return;
  }
  if (ec) {
    // The client closed or failed before its request was complete.
    Close();
    return;
  }
  Parse();
}

void Connection::Parse() {
  auto& p = parser_->p;
  for (;;) {
    if (buffer_.size() == 0) {
      ReadMore();
      return;
    }
    beast::error_code ec;
    std::size_t n = p.put(buffer_.data(), ec);
    buffer_.consume(n);
    if (header_done_ && p.get().body().data.size() > body_limit_) {
      // Past the limit: the handler gets limit+1 bytes, the rest is never
      // read, and the connection closes after the reply.
      keep_alive_ = false;
      Dispatch();
      return;
    }
    if (ec == bhttp::error::need_more) {
      ReadMore();
      return;
    }
    if (ec) {
      SendLocal(PlainReply(ec == bhttp::error::header_limit ? 431 : 400));
      return;
    }
    if (!header_done_) {
      if (!p.is_header_done()) continue;
      header_done_ = true;
      if (!OnHeader()) return;
    }
    if (p.is_done()) {
      Dispatch();
      return;
    }
  }
}

bool Connection::OnHeader() {
  auto& p = parser_->p;
  auto& msg = p.get();
  request_ = std::make_unique<Request>();
  Request& r = *request_;
  r.SetMethod(std::string(msg.method_string()));
  if (!r.SetTarget(msg.target())) {
    SendLocal(PlainReply(400));
    return false;
  }
  r.SetVersion(static_cast<int>(msg.version()));
  version_ = r.Version();
  HeaderMap& h = r.MutableHeader();
  for (const auto& field : msg) h.Add(field.name_string(), field.value());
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
  keep_alive_ = msg.keep_alive();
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

  auto& body = msg.body();
  body.cap = body_limit_ == std::numeric_limits<std::size_t>::max() ? body_limit_ : body_limit_ + 1;
  if (auto len = p.content_length()) body.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*len, body.cap)));
  p.eager(true);
  // The header timeout ends here; the body has its own budget.
  ArmTimer(options_.body_read_budget);

  if (version_ >= 11) {
    auto expect = h.Get("Expect");
    if (expect && HasToken(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          if (self->state_ != State::kReading) return;
                          if (self->slow_body_) {
                            self->OnRead({}, 0);
                            return;
                          }
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->Parse();
                        });
      return false;
    }
  }
  return true;
}

void Connection::Dispatch() {
  DisarmTimer();
  request_->SetBody(std::move(parser_->p.get().body().data));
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
  self_ = shared_from_this();
  // A refusal comes back through the executor like a reply, so the state
  // below holds either way.
  owner_.Submit(this);
  // A client whose next request is already here has not gone away; its end
  // of input (after pipelining) must not cancel this one.
  if (buffer_.size() == 0) Watch();
}

void Connection::Watch() {
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->OnWatch(ec); });
}

void Connection::OnWatch(const boost::system::error_code& ec) {
  watching_ = false;
  if (ec || state_ != State::kHandling) return;
  char c;
  ssize_t r = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return;  // the next pipelined request: it waits its turn
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    Watch();
    return;
  }
  // End of input or a reset: the client is gone.
  peer_gone_ = true;
  ctx_->Cancel();
}

void Connection::Run() {
  BufferedWriter w;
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
  reply_ = w.Take();
  failed_ = failed;
  asio::post(executor_, [self = std::move(self_)] { self->OnReply(); });
}

void Connection::Refuse() {
  asio::post(executor_, [self = std::move(self_)] { self->OnRefused(); });
}

void Connection::OnRefused() {
  reply_ = BusyReply("server is busy");
  failed_ = false;
  OnReply();
}

void Connection::OnReply() {
  request_.reset();
  ctx_.reset();
  handler_ctx_.reset();
  Reply reply = std::move(reply_);
  reply_ = Reply{};
  if (state_ != State::kHandling) return;  // force-closed meanwhile
  if (watching_) {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
  if (failed_) {
    Close();
    return;
  }
  bool close = !keep_alive_ || peer_gone_ || draining_ || owner_.Draining() || WantsClose(reply);
  out_head_ = SerializeHead(reply, {.version = version_, .head_request = head_request_, .close = close});
  if (!head_request_ && !BodyForbidden(reply.status)) out_body_ = std::move(reply.body);
  Write(close);
}

void Connection::SendLocal(Reply reply) {
  DisarmTimer();
  request_.reset();
  parser_.reset();
  out_head_ = SerializeHead(reply, {.version = 11, .head_request = false, .close = true});
  out_body_ = std::move(reply.body);
  Write(true);
}

void Connection::Write(bool close) {
  state_ = State::kWriting;
  close_after_write_ = close;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head_), asio::buffer(out_body_)};
  asio::async_write(socket_, buffers, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    self->OnWritten(ec);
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
  if (buffer_.size() > 0) {
    ArmTimer(options_.read_header_timeout);
  } else {
    buffer_.shrink_to_fit();
    ArmTimer(options_.idle_timeout);
  }
  WaitForRequest();
}

void Connection::LingeringClose() {
  state_ = State::kLingering;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  ArmTimer(kLingerTime);
  buffer_.clear();
  discarded_ = 0;
  Discard();
}

void Connection::Discard() {
  std::size_t room = std::min(buffer_.max_size(), kReadChunk);
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            if (self->state_ != State::kLingering) return;
                            self->discarded_ += n;
                            if (ec || self->discarded_ > kLingerBytes) {
                              self->Close();
                              return;
                            }
                            self->Discard();
                          });
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  bool handling = state_ == State::kHandling;
  state_ = State::kClosed;
  DisarmTimer();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // The worker may still be running the handler with request_; only its
  // context is touched here.
  if (handling && ctx_) ctx_->Cancel();
  owner_.Closed(this);
}

}  // namespace vn::http::internal
