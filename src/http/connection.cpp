#include "http/connection_internal.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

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
// What a header field costs in the Request beyond its name and value.
constexpr std::size_t kFieldOverhead = 64;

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

// Whether a reader other than this one (a proxy in front, a handler
// behind) could take these fields for a different request: a second Host
// may route it elsewhere, and a transfer coding this server does not frame
// by (anything but one "chunked", or any coding on HTTP/1.0) may make the
// body end somewhere else, leaving bytes to pass for a next request.
bool AmbiguousFraming(const HeaderMap& h, int version) {
  if (h.Values("Host").size() > 1) return true;
  const std::vector<std::string_view> codings = h.Values("Transfer-Encoding");
  if (codings.empty()) return false;
  if (version < 11) return true;
  int count = 0;
  for (std::string_view value : codings) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (token.empty()) continue;
      if (!beast::iequals(token, "chunked")) return true;
      ++count;
    }
  }
  return count != 1;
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
  // What the parsed request line and fields hold in the Request.
  std::size_t header_bytes = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    header_bytes += method.size() + target.size();
    request->SetMethod(std::string(method));
    if (!request->SetTarget(std::string_view(target.data(), target.size()))) {
      ec = bhttp::error::bad_target;
      return;
    }
    request->SetVersion(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    header_bytes += name.size() + value.size() + kFieldOverhead;
    request->MutableHeader().Add(std::string_view(name.data(), name.size()),
                                 std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // A declared length is a promise, not bytes: reserving all of it would
    // let a client that sends nothing more hold the whole limit.
    if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({*length, cap, kReadChunk})));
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
    std::size_t n = std::min(room, data.size());
    if (body.size() + n > body.capacity()) {
      // Doubling, but never past the cap: a body just over a power of two
      // would otherwise hold twice its limit.
      body.reserve(std::min(cap, std::max(body.size() + n, 2 * body.capacity())));
    }
    body.append(data.data(), n);
  }
};

// Shared by every callback of one suspension and its deadline: the first
// to fire hands the request to the pool, once its record is complete.
struct ParkWaker {
  static constexpr unsigned kFired = 1;  // a wake-up came
  static constexpr unsigned kArmed = 2;  // every callback is registered
  std::atomic<unsigned> state{0};
  // Kept alive by its self-reference until the worker that resumes it has
  // handed it back; only the one that resumes it touches it.
  Connection* conn = nullptr;

  void Fire() {
    unsigned before = state.fetch_or(kFired);
    if ((before & kFired) != 0) return;
    // Not armed yet: the worker still completing the record resumes it.
    if ((before & kArmed) != 0) conn->owner_.Resume(conn);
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

void IoLoop::Shed() {
  ReadBudget& budget = owner_.Budget();
  if (holders_.empty() || budget.Used() <= budget.LowWater()) return;
  auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<double, std::shared_ptr<Connection>>> by_rate;
  by_rate.reserve(holders_.size());
  for (Connection* c : holders_) by_rate.emplace_back(c->ReadRate(now), c->shared_from_this());
  std::sort(by_rate.begin(), by_rate.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Every loop sheds at once, each its own slowest, so the front as a whole
  // may drop a little more than it needs to.
  for (auto& [rate, c] : by_rate) {
    if (budget.Used() <= budget.LowWater()) break;
    c->Shed();
  }
}

void IoLoop::WakeAt(std::shared_ptr<ParkWaker> waker, std::chrono::steady_clock::time_point at) {
  if (due_.size() >= 1024 && due_.size() >= 2 * due_after_sweep_) {
    // Requests whose client went or whose signal fired long before their
    // deadline would otherwise pile up here for as long as a poll may wait.
    std::erase_if(due_, [](const Due& d) { return (d.waker->state.load() & ParkWaker::kFired) != 0; });
    std::make_heap(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at > b.at; });
    due_after_sweep_ = due_.size();
  }
  due_.push_back({at, std::move(waker)});
  std::push_heap(due_.begin(), due_.end(), [](const Due& a, const Due& b) { return a.at > b.at; });
  ArmWakeTimer();
}

void IoLoop::ArmWakeTimer() {
  if (due_.empty() || due_.front().at >= wake_timer_at_) return;
  wake_timer_at_ = due_.front().at;
  // Re-arming cancels the earlier wait; should that one have expired
  // already, its run finds nothing due and arms again.
  wake_timer_.expires_at(wake_timer_at_);
  wake_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec != asio::error::operation_aborted) OnWakeTimer();
  });
}

void IoLoop::OnWakeTimer() {
  wake_timer_at_ = std::chrono::steady_clock::time_point::max();
  auto later = [](const Due& a, const Due& b) { return a.at > b.at; };
  const auto now = std::chrono::steady_clock::now();
  while (!due_.empty() && due_.front().at <= now) {
    std::pop_heap(due_.begin(), due_.end(), later);
    std::shared_ptr<ParkWaker> waker = std::move(due_.back().waker);
    due_.pop_back();
    waker->Fire();
  }
  if (due_.size() < due_after_sweep_) due_after_sweep_ = due_.size();
  ArmWakeTimer();
}

// --- Connection ---

// What a suspended request keeps while it waits, beside its connection and
// its Request: the reply begun so far, the continuation, and the callbacks
// that end the wait.
struct Connection::Suspended {
  // What the handler made of its reply before it suspended: nearly always
  // the header alone, kept without an idle writer around it (a record may
  // be kept by the ten thousand); the whole writer only when the reply had
  // begun.
  HeaderMap header;
  std::unique_ptr<BufferedWriter> begun;
  Request::Resume then;
  // The wake signals, with the ids of the callbacks registered on them;
  // empty slots are unused. The client going away is no signal: the loop
  // that sees it ends the wait itself (ArmParkTimer, EndPark).
  std::array<std::shared_ptr<base::Signal>, Request::kMaxWakes> watched;
  std::array<std::uint64_t, Request::kMaxWakes> ids{};
};

void Connection::RefuseAtOnce(Socket& socket, std::string_view message) {
  Reply reply = BusyReply(message);
  std::string out = SerializeHead(reply, {.version = 11, .head_request = false, .close = true});
  out += reply.body;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  // A fresh socket's send buffer takes the few bytes whole; whatever it
  // does not take is lost with the connection.
  (void)socket.write_some(asio::buffer(out), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

Connection::Connection(ConnectionOwner& owner, IoLoop& loop, Socket socket, bool refused)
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
  if (state_ == State::kClosed) return;
  Clock::time_point now = Clock::now();
  bool reading = state_ == State::kReading;
  if (reading && rate_check_ <= now && !CheckRate(now)) return;
  if (deadline_ != Clock::time_point::max() && deadline_ <= now) {
    OnTimeout();
    return;
  }
  // The deadline moved later since this expiry was set, or the rate was
  // checked: wait for whichever comes next.
  Clock::time_point next = reading ? std::min(deadline_, rate_check_) : deadline_;
  if (next != Clock::time_point::max()) ArmTimer(next);
}

bool Connection::CheckRate(Clock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - rate_mark_).count();
  std::size_t got = bytes_read_ - rate_mark_bytes_;
  if (static_cast<double>(got) * 1000.0 < static_cast<double>(options_.min_read_rate) * static_cast<double>(elapsed)) {
    DropSlow("slow");
    return false;
  }
  rate_mark_ = now;
  rate_mark_bytes_ = bytes_read_;
  rate_check_ = now + options_.read_rate_window;
  return true;
}

void Connection::DropSlow(std::string_view reason) {
  owner_.Refused(reason);
  if (!header_done_) {
    // No reply while the header is read: nothing says the client would
    // read one.
    Close();
    return;
  }
  if (waiting_) {
    boost::system::error_code ec;
    socket_.cancel(ec);
    waiting_ = false;
  }
  SendLocal(BusyReply("request body arrived too slowly"));
}

void Connection::Shed() {
  if (state_ == State::kReading && charged_ > 0) DropSlow("shed");
}

double Connection::ReadRate(Clock::time_point now) const {
  double secs = std::chrono::duration<double>(now - read_begin_).count();
  return static_cast<double>(bytes_read_) / std::max(secs, 1e-3);
}

std::size_t Connection::Held() const {
  std::size_t held = buffer_.capacity();
  if (parser_) held += parser_->header_bytes + parser_->body.capacity();
  return held;
}

bool Connection::Account() {
  std::size_t held = Held();
  if (held == charged_) return true;
  ReadBudget& budget = owner_.Budget();
  if (held > charged_) {
    if (!budget.TryCharge(held - charged_)) {
      // No room: this request is refused, and the slowest holders make
      // room for the next ones.
      owner_.Refused("budget");
      owner_.Overloaded();
      if (waiting_) {
        boost::system::error_code ec;
        socket_.cancel(ec);
        waiting_ = false;
      }
      SendLocal(BusyReply("too many slow requests"));
      return false;
    }
  } else {
    budget.Release(charged_ - held);
  }
  if (charged_ == 0) {
    loop_.Hold(this);
  } else if (held == 0) {
    loop_.Unhold(this);
  }
  charged_ = held;
  return true;
}

void Connection::Uncharge() {
  if (charged_ == 0) return;
  owner_.Budget().Release(charged_);
  loop_.Unhold(this);
  charged_ = 0;
}

void Connection::OnTimeout() {
  switch (state_) {
    case State::kReading:
      // The header or the body is late.
      DropSlow("slow");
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
    owner_.Refused("connections");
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
  body_unread_ = false;
  parser_ = std::make_unique<Parser>(options_.max_header_bytes);
  bytes_read_ = 0;
  if (options_.min_read_rate > 0) {
    read_begin_ = Clock::now();
    rate_mark_ = read_begin_;
    rate_mark_bytes_ = 0;
    rate_check_ = read_begin_ + options_.read_rate_window;
    ArmTimer(rate_check_);
  } else {
    read_begin_ = Clock::now();
  }
}

void Connection::ReadAvailable() {
  // Bytes already buffered (pipelined, or a header in progress) first.
  if (buffer_.size() > 0 && !ParseBuffered()) return;
  for (;;) {
    char* scratch = loop_.Scratch();
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(scratch, kReadChunk), ec);
    if (WouldBlock(ec)) {
      // The request waits for more input, holding what it has so far.
      if (!Account()) return;
      if (!waiting_) WaitReadable();
      return;
    }
    if (ec) {
      // The client closed or failed before its request was complete.
      Close();
      return;
    }
    bytes_read_ += n;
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
    if (p.is_done() || body_unread_) return Fed::kComplete;
  }
}

bool Connection::OnHeader() {
  auto& p = *parser_;
  Request& r = *p.request;
  version_ = r.Version();
  HeaderMap& h = r.MutableHeader();
  if (AmbiguousFraming(h, version_)) {
    SendLocal(PlainReply(400));
    return false;
  }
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
  if (body_limit_ == kBodyNotRead) {
    // Left in the socket: nothing of it is held or timed, and as its end
    // (where a next request would begin) is never looked for, the
    // connection is not reused.
    body_unread_ = true;
    keep_alive_ = false;
    return true;
  }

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
  Uncharge();
  request_ = std::move(parser_->request);
  request_->SetBody(std::move(parser_->body));
  parser_.reset();
  // What came in behind an unread body's header is that body, not a next
  // request.
  if (body_unread_) buffer_.clear();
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
  EndPark();
}

void Connection::Run() {
  if (std::unique_ptr<Suspended> resumed = std::move(suspended_)) {
    Unwatch(*resumed);
    BufferedWriter w = resumed->begun ? std::move(*resumed->begun) : Writer(std::move(resumed->header));
    bool failed = false;
    try {
      resumed->then(w, *request_);
    } catch (const std::exception& e) {
      base::Log("http: panic resuming {}: {}", request_->RemoteAddr(), e.what());
      failed = true;
    } catch (...) {
      base::Log("http: panic resuming {}: {}", request_->RemoteAddr(), base::FromCurrentException().what());
      failed = true;
    }
    // What the continuation captured goes now, on this worker, not with
    // the connection on its loop.
    resumed->then = nullptr;
    Finish(w, failed);
    return;
  }
  BufferedWriter w = Writer({});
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
  Finish(w, failed);
}

BufferedWriter Connection::Writer(HeaderMap header) {
  // Only HTTP/1.1 frames a body in chunks; a HEAD reply sends no body.
  return BufferedWriter(version_ >= 11 && !head_request_
                            ? BufferedWriter::PartSender([this](const Reply& part, bool first) { return SendPart(part, first); })
                            : BufferedWriter::PartSender(),
                        std::move(header));
}

void Connection::Finish(BufferedWriter& w, bool failed) {
  if (request_->Suspended()) {
    std::unique_ptr<Request::Waiting> waiting = request_->TakeWaiting();
    if (!failed && !w.Aborted()) {
      // From here the worker no longer touches this connection: the wait
      // may end (and another worker take it) at any moment.
      Suspend(std::move(w), std::move(waiting));
      return;
    }
    // A handler that failed after suspending is answered as any failed
    // one; its continuation goes unrun.
    owner_.Parking().ReleaseSuspend();
  }
  // The request is over for whatever the handler started with its context.
  handler_ctx_->Cancel();
  streamed_ = w.Streamed();
  reply_ = w.Take();
  RunAfterReply(failed ? 500 : reply_.status);
  // An aborted reply is never completed: the connection closes instead.
  failed_ = failed || w.Aborted();
  IoLoop& loop = loop_;
  loop.Reply(std::move(self_));
}

void Connection::Suspend(BufferedWriter&& w, std::unique_ptr<Request::Waiting> waiting) {
  auto record = std::make_unique<Suspended>();
  if (w.Pristine()) {
    record->header = w.TakeHeader();
    record->header.ShrinkToFit();
  } else {
    record->begun = std::make_unique<BufferedWriter>(std::move(w));
  }
  record->then = std::move(waiting->then);
  std::copy(waiting->wakes.begin(), waiting->wakes.end(), record->watched.begin());
  const Clock::time_point deadline = waiting->deadline;
  waiting.reset();

  auto waker = std::make_shared<ParkWaker>();
  waker->conn = this;
  Suspended& rec = *record;
  suspended_ = std::move(record);
  // Posted before the wait is armed, so it reaches the loop before any
  // reply of the resumed request does.
  asio::post(loop_.Context(), [self = shared_from_this(), waker, deadline] { self->ArmParkTimer(waker, deadline); });
  for (std::size_t i = 0; i < rec.watched.size(); ++i) {
    if (rec.watched[i] == nullptr) continue;
    // A signal already closed runs the callback here and now: the waker
    // then only notes the wake-up, and the arming below resumes.
    rec.ids[i] = rec.watched[i]->OnClose([waker] { waker->Fire(); });
  }
  ConnectionOwner& owner = owner_;
  unsigned before = waker->state.fetch_or(ParkWaker::kArmed);
  if ((before & ParkWaker::kFired) != 0) owner.Resume(this);
}

void Connection::RunAfterReply(int status) {
  try {
    request_->RunAfterReply(status);
  } catch (const std::exception& e) {
    // Only a suspended request's layers gather these: a reply that was made
    // still goes out.
    base::Log("http: after the reply to {}: {}", request_->RemoteAddr(), e.what());
  } catch (...) {
    base::Log("http: after the reply to {}: {}", request_->RemoteAddr(), base::FromCurrentException().what());
  }
}

void Connection::Unwatch(Suspended& s) {
  for (std::size_t i = 0; i < s.watched.size(); ++i) {
    if (s.watched[i] != nullptr) s.watched[i]->RemoveCallback(s.ids[i]);
  }
}

void Connection::ArmParkTimer(std::shared_ptr<ParkWaker> waker, Clock::time_point deadline) {
  // A wake that came first may already have the request answered.
  if ((waker->state.load() & ParkWaker::kFired) != 0) return;
  // The client left, or the connection closed, before this ran: nothing
  // else would end the wait.
  if (state_ != State::kHandling || peer_gone_) {
    waker->Fire();
    return;
  }
  if (deadline != Clock::time_point::max()) loop_.WakeAt(waker, deadline);
  park_waker_ = std::move(waker);
}

void Connection::EndPark() {
  if (std::shared_ptr<ParkWaker> waker = std::move(park_waker_)) waker->Fire();
}

void Connection::Refuse() {
  if (std::unique_ptr<Suspended> resumed = std::move(suspended_)) {
    // A woken request no thread could take: its continuation goes unrun,
    // and the client hears that the server is busy.
    Unwatch(*resumed);
    resumed.reset();
    handler_ctx_->Cancel();
    RunAfterReply(503);
  }
  owner_.Refused("busy");
  reply_ = BusyReply("server is busy");
  failed_ = false;
  streamed_ = false;
  IoLoop& loop = loop_;
  loop.Reply(std::move(self_));
}

void Connection::OnReply() {
  park_waker_.reset();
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
  Uncharge();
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
  Uncharge();
  // Nothing of a request is kept for the moments until the last reference
  // goes.
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  ++timer_gen_;
  timer_pending_ = false;
  timer_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // The worker may still be running the handler with request_; only its
  // context is touched here.
  if (handling && ctx_) ctx_->Cancel();
  EndPark();
  owner_.Closed(this);
}

}  // namespace vn::http::internal
