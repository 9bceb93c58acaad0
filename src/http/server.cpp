#include "http/server.h"

#include <pthread.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/integer.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "http/connection_internal.h"
#include "http/worker_pool.h"

namespace vn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const base::Error ErrInvalidAddress = base::Error::Sentinel("http: invalid listen address");

namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostPort> SplitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs brackets
  }
  if (port.empty()) return std::nullopt;
  std::optional<std::uint16_t> value = base::ParseInteger<std::uint16_t>(port);
  if (!value) return std::nullopt;
  return HostPort{std::string(host), *value};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Connections past the cap that may be answering their 503 at once. Each
// holds a descriptor for at most the lingering close's half second; past
// this many the server stops accepting instead.
constexpr std::size_t kMaxRefusing = 256;

// Connections taken from the listen queue at once after an accept completes.
constexpr std::size_t kAcceptBurst = 64;

// Descriptors kept beside the connections for everything else the process
// opens (listeners, databases, outbound calls, logs): this many, or a
// quarter of a smaller limit.
constexpr rlim_t kDescriptorReserve = 1024;

// Raises the soft descriptor limit so that `connections` fit, as far as the
// hard limit allows, and returns how many connections fit: `connections`,
// or fewer when the limit is too low (so that a connection past them is
// refused with a 503 rather than failing to be accepted at all).
std::size_t ReserveDescriptors(std::size_t connections) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return connections;
  rlim_t want = static_cast<rlim_t>(connections) + kMaxRefusing + kDescriptorReserve;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return connections;
  rlim_t reserve = std::min(kDescriptorReserve, lim.rlim_cur / 4);
  rlim_t room = lim.rlim_cur > reserve + kMaxRefusing ? lim.rlim_cur - reserve - kMaxRefusing : 1;
  std::size_t fit = std::max<std::size_t>(1, static_cast<std::size_t>(room));
  base::Log("http: the descriptor limit ({}) leaves room for {} connections; serving at most that many", lim.rlim_cur,
            fit);
  return fit;
}

// After a burst, freed memory is handed back to the system once requests
// being read hold little again, and either the connections open have fallen
// to a quarter of their peak or the read budget's peak was large; a peak
// counts from this size...
constexpr std::size_t kTrimAfterConnections = 1024;
constexpr std::size_t kTrimAfterBudgetBytes = 16 << 20;
// ... and trims run at most this often.
constexpr std::chrono::seconds kTrimInterval{1};

// Malloc's thresholds are left to glibc: pinning its mmap threshold low so
// that request buffers are unmapped when freed made the I/O threads queue on
// the kernel's memory-map lock under a flood (accepts and honest requests
// waited seconds), and the trim after a burst returns freed heap pages in
// every arena anyway.
void TrimAllocator() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

class Server::Impl final : public internal::ConnectionOwner, public ParkHook {
 public:
  Impl(ServerOptions options, Handler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        pool_(WorkerPool::Options{.max_threads = std::max<std::size_t>(1, options_.max_handler_threads),
                                  .max_queue = options_.max_queued_requests,
                                  .max_parked = options_.max_parked_requests,
                                  .stack_bytes = options_.worker_stack_bytes,
                                  .idle_timeout = options_.worker_idle_timeout,
                                  .thread_name = "vn-http-worker",
                                  .start_thread = options_.start_worker_for_test}),
        budget_(options_.max_unrouted_bytes) {}

  ~Impl() override {
    if (started_) {
      bool done;
      {
        std::lock_guard lock(mu_);
        done = shut_down_ && conns_.empty();
      }
      if (!done) (void)Shutdown(std::chrono::milliseconds(0));
      {
        // Suspended requests were woken by the forced close (their
        // contexts were cancelled); each is in the pool before it stops
        // counting here.
        std::unique_lock lock(mu_);
        closed_cv_.wait(lock, [this] { return suspended_.load() == 0; });
      }
      // Handlers still running were cancelled by the forced close; their
      // replies go back through the I/O threads, which must still run.
      pool_.WaitIdle();
      {
        // The forced closes run on the I/O threads; let them finish so no
        // connection outlives its thread.
        std::unique_lock lock(mu_);
        closed_cv_.wait(lock, [this] { return conns_.empty(); });
      }
      guards_.clear();
      for (auto& loop : loops_) loop->Context().stop();
      for (auto& t : threads_) t.join();
    }
  }

  void Start();
  bool Shutdown(std::chrono::milliseconds budget);

  std::string LocalAddress() const { return FormatEndpoint(local_); }
  std::uint16_t Port() const { return local_.port(); }
  std::size_t OpenConnections() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  std::size_t RequestsInFlight() const { return pool_.InFlight() + suspended_.load(); }
  std::uint64_t RequestsBegun() const { return begun_.load(std::memory_order_relaxed); }
  std::size_t WorkerThreads() const { return pool_.Threads(); }
  std::size_t ParkedRequests() const { return pool_.Parked() + suspended_.load(); }
  std::size_t SuspendedRequests() const { return suspended_.load(); }
  std::size_t MaxSuspendedRequests() const { return max_suspended_; }
  std::size_t UnroutedBytes() const { return budget_.Used(); }

  // ConnectionOwner
  const ServerOptions& Options() const override { return options_; }
  bool Draining() const override { return draining_.load(); }
  void Submit(WorkerPool::Task* const* tasks, std::size_t n) override { pool_.SubmitBatch(tasks, n); }
  void Resume(WorkerPool::Task* task) override {
    // In the pool before it stops counting as suspended, so the destructor
    // never sees neither.
    pool_.Resume(task);
    ReleaseSuspend();
  }
  ParkHook& Parking() override { return *this; }
  void Began() override { begun_.fetch_add(1, std::memory_order_relaxed); }
  void Serve(ResponseWriter& w, Request& r) override { handler_(w, r); }
  void Closed(internal::Connection* c) override {
    std::shared_ptr<internal::Connection> last;  // released outside the lock
    bool resume = false;
    bool trim = false;
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(c);
      if (it != conns_.end()) {
        last = std::move(it->second.conn);
        if (!it->second.client.empty()) {
          auto counted = per_client_.find(it->second.client);
          if (counted != per_client_.end() && --counted->second == 0) per_client_.erase(counted);
        }
        conns_.erase(it);
        --(last->Refused() ? refusing_ : serving_);
      }
      if (conns_.empty()) closed_cv_.notify_all();
      resume = accept_paused_ && !draining_.load();
      accept_paused_ = false;
      trim = BurstEnded();
    }
    if (resume) asio::post(loops_[0]->Context(), [this] { Accept(); });
    if (trim) asio::post(loops_[0]->Context(), [this] { ScheduleTrim(); });
  }
  internal::ReadBudget& Budget() override { return budget_; }
  void Overloaded() override;
  void Refused(std::string_view reason) override {
    if (options_.on_refused) options_.on_refused(reason);
  }

  // ParkHook
  bool Park() override { return pool_.Park(); }
  void Unpark() override { pool_.Unpark(); }
  bool ReserveSuspend() override {
    std::size_t n = suspended_.load();
    do {
      if (n >= max_suspended_) return false;
    } while (!suspended_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void ReleaseSuspend() override {
    if (suspended_.fetch_sub(1) != 1) return;
    std::lock_guard lock(mu_);
    closed_cv_.notify_all();
  }

 private:
  void Accept();
  void OnAccept(const boost::system::error_code& ec, internal::IoLoop& loop, internal::Socket socket);
  void Listen();
  // Serves or refuses one accepted connection on `loop`.
  void Admit(internal::IoLoop& loop, internal::Socket socket);
  // The per-client key `socket` counts under, or "" when it is not limited.
  std::string ClientOf(const internal::Socket& socket) const;
  // REQUIRES: mu_ held. True when a burst of connections or of held
  // requests has passed and no trim is pending; marks one pending.
  bool BurstEnded();
  // On loops_[0]: hands freed memory back to the system, at once or, when
  // the last trim was too recent, as soon as the interval allows (the end
  // of a burst must not be missed because a trim ran during it).
  void ScheduleTrim();
  void Trim();

  struct Entry {
    std::shared_ptr<internal::Connection> conn;
    std::string client;  // its per-client key; "" when not counted
  };

  const ServerOptions options_;
  const Handler handler_;
  WorkerPool pool_;
  internal::ReadBudget budget_;

  // One loop (io_context) per I/O thread: a connection lives on one thread,
  // so its handlers never race and need no strand.
  std::vector<std::unique_ptr<internal::IoLoop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  // The listener and its retry timer live on loops_[0].
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> retry_;
  // Also on loops_[0]: the next trim.
  std::unique_ptr<asio::steady_timer> trim_timer_;
  std::chrono::milliseconds retry_delay_{0};
  std::size_t next_loop_ = 0;
  // options_.max_connections, or fewer when the descriptor limit is lower.
  std::size_t max_connections_ = 0;
  // The bound on suspended requests, set by Start, and those suspended now
  // (a count taken by Request::Suspend, given back when the request is in
  // the pool again or its suspension was dropped).
  std::size_t max_suspended_ = 0;
  std::atomic<std::size_t> suspended_{0};
  tcp::endpoint local_;
  bool started_ = false;
  std::atomic<bool> draining_{false};
  std::atomic<std::uint64_t> begun_{0};
  // A shed is on its way to every loop; the last loop to run it clears it.
  std::atomic<bool> shedding_{false};
  std::atomic<std::size_t> shed_left_{0};

  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  // Every open connection, kept alive here until it closes.
  std::unordered_map<internal::Connection*, Entry> conns_ VN_GUARDED_BY(mu_);
  // Connections counted per client key; keys leave at zero, so the map is
  // never larger than conns_.
  std::unordered_map<std::string, std::size_t> per_client_ VN_GUARDED_BY(mu_);
  // The most connections open at once since the last trim, and whether a
  // trim is pending, and when the last one ran.
  std::size_t conns_peak_ VN_GUARDED_BY(mu_) = 0;
  bool trim_pending_ VN_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_trim_ VN_GUARDED_BY(mu_);
  // Of conns_: those served, and those refused at the cap (answering 503).
  std::size_t serving_ VN_GUARDED_BY(mu_) = 0;
  std::size_t refusing_ VN_GUARDED_BY(mu_) = 0;
  // No accept is pending because both counts are full; the next close
  // resumes accepting.
  bool accept_paused_ VN_GUARDED_BY(mu_) = false;
  bool shut_down_ VN_GUARDED_BY(mu_) = false;
};

void Server::Impl::Listen() {
  auto parts = SplitHostPort(options_.address);
  if (!parts) throw base::Wrapf(ErrInvalidAddress, "listen \"{}\"", options_.address);
  asio::io_context& ioc = loops_[0]->Context();
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (parts->host.empty()) {
    // Every interface: dual-stack when the host has IPv6, else IPv4.
    candidates.emplace_back(asio::ip::address_v6::any(), parts->port);
    candidates.emplace_back(asio::ip::address_v4::any(), parts->port);
  } else if (auto addr = asio::ip::make_address(parts->host, ec); !ec) {
    candidates.emplace_back(addr, parts->port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(parts->host, std::to_string(parts->port), ec);
    if (ec || results.empty()) {
      throw base::OSError("listen tcp", options_.address, ec ? ec.value() : EADDRNOTAVAIL);
    }
    candidates.push_back(results.begin()->endpoint());
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    acceptor->open(ep.protocol(), ec);
    if (ec && i + 1 < candidates.size()) continue;  // no IPv6 here: try IPv4
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
      acceptor->set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) local_ = acceptor->local_endpoint(ec);
    // The accept burst must find an empty queue, not wait on it.
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) {
      if (ec == boost::system::errc::address_family_not_supported && i + 1 < candidates.size()) continue;
      throw base::OSError("listen tcp", options_.address, ec.value());
    }
    acceptor_ = std::move(acceptor);
    return;
  }
}

void Server::Impl::Start() {
  assert(!started_ && "Server::Start called twice");
  max_connections_ = ReserveDescriptors(options_.max_connections);
  // Each suspended request holds a connection, so the descriptors bound
  // them; the memory budget bounds them when it is the smaller.
  max_suspended_ = options_.max_suspended_requests != 0
                       ? options_.max_suspended_requests
                       : std::min(max_connections_,
                                  std::max<std::size_t>(1, options_.suspended_memory_bytes / kSuspendedRequestBytes));
  unsigned n = options_.io_threads != 0 ? options_.io_threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<internal::IoLoop>(*this));
  try {
    Listen();  // throws before any thread starts
  } catch (...) {
    loops_.clear();
    throw;
  }
  retry_ = std::make_unique<asio::steady_timer>(loops_[0]->Context());
  trim_timer_ = std::make_unique<asio::steady_timer>(loops_[0]->Context());
  for (auto& loop : loops_) guards_.push_back(asio::make_work_guard(loop->Context()));
  for (auto& loop : loops_) {
    threads_.emplace_back([loop = loop.get()] {
      pthread_setname_np(pthread_self(), "vn-http-io");
      for (;;) {
        try {
          loop->Run();
          return;
        } catch (const std::exception& e) {
          // Completion handlers catch their own errors; this is a bug, but
          // the other connections of this thread must go on.
          base::Log("http: I/O thread: {}", e.what());
        }
      }
    });
  }
  started_ = true;
  asio::post(loops_[0]->Context(), [this] { Accept(); });
}

void Server::Impl::Accept() {
  if (!acceptor_->is_open()) return;
  {
    std::lock_guard lock(mu_);
    if (serving_ >= max_connections_ && refusing_ >= kMaxRefusing) {
      // Both full: the rest wait in the listen queue, costing nothing here,
      // until a connection closes (Closed resumes).
      accept_paused_ = true;
      return;
    }
  }
  internal::IoLoop& target = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_->async_accept(target.Context(), [this, &target](const boost::system::error_code& ec, internal::Socket socket) {
    OnAccept(ec, target, std::move(socket));
  });
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, internal::IoLoop& loop, internal::Socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
  if (ec) {
    // Out of descriptors or memory, typically: back off and retry rather
    // than spin.
    retry_delay_ = retry_delay_.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retry_delay_ * 2, std::chrono::milliseconds(1000));
    base::Log("http: accept error: {}; retrying in {}ms", ec.message(), retry_delay_.count());
    retry_->expires_after(retry_delay_);
    retry_->async_wait([this](const boost::system::error_code& wait_ec) {
      if (!wait_ec && acceptor_->is_open()) Accept();
    });
    return;
  }
  retry_delay_ = std::chrono::milliseconds(0);
  Admit(loop, std::move(socket));
  // Take what else the listen queue holds now, up to a burst: one accept
  // per round of loop 0's events would let a flood of connections bury
  // everyone else's in the queue while that loop also reads its own.
  for (std::size_t i = 0; i < kAcceptBurst && acceptor_->is_open(); ++i) {
    {
      std::lock_guard lock(mu_);
      if (serving_ >= max_connections_ && refusing_ >= kMaxRefusing) break;
    }
    internal::IoLoop& next = *loops_[next_loop_];
    internal::Socket more(next.Context());
    boost::system::error_code more_ec;
    acceptor_->accept(more, more_ec);
    if (more_ec) break;  // nothing more now (or an error the next async accept meets)
    next_loop_ = (next_loop_ + 1) % loops_.size();
    Admit(next, std::move(more));
  }
  Accept();
}

void Server::Impl::Admit(internal::IoLoop& loop, internal::Socket socket) {
  std::shared_ptr<internal::Connection> conn;
  std::string client = ClientOf(socket);
  bool over_client_limit = false;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that Shutdown takes to list connections, so a
    // connection is either listed (and drained) or refused here.
    if (!draining_.load()) {
      // Past the cap a connection is answered 503 and closed rather than
      // left unaccepted: the client learns at once to come back later
      // (Retry-After) instead of waiting on its own timeout in the listen
      // queue, and the refusal holds its descriptor only briefly. Only when
      // refusals pile up too does Accept stop taking connections.
      bool refused = serving_ >= max_connections_;
      if (!client.empty() && !refused) {
        std::size_t& held = per_client_[client];
        if (held >= options_.max_conns_per_client) {
          over_client_limit = true;
        } else {
          ++held;
        }
      }
      if (!over_client_limit) {
        conn = std::make_shared<internal::Connection>(*this, loop, std::move(socket), refused);
        conns_.emplace(conn.get(), Entry{conn, refused ? std::string() : std::move(client)});
        ++(refused ? refusing_ : serving_);
        conns_peak_ = std::max(conns_peak_, conns_.size());
      }
    }
  }
  if (conn) {
    asio::post(loop.Context(), [conn] { conn->Start(); });
  } else if (over_client_limit) {
    // Answered and closed here, holding nothing: unlike the refusals at the
    // cap, these come from a client that already holds its share, and must
    // never make the server stop accepting others.
    Refused("client");
    internal::Connection::RefuseAtOnce(socket, "too many connections from this client");
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

std::string Server::Impl::ClientOf(const internal::Socket& socket) const {
  if (options_.max_conns_per_client == 0) return {};
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_loopback() && !options_.limit_loopback_clients) return {};
  return internal::ClientKey(addr);
}

void Server::Impl::Overloaded() {
  if (shedding_.exchange(true)) return;  // one shed at a time
  shed_left_.store(loops_.size());
  for (auto& loop : loops_) {
    asio::post(loop->Context(), [this, l = loop.get()] {
      l->Shed();
      if (shed_left_.fetch_sub(1) == 1) shedding_.store(false);
    });
  }
}

bool Server::Impl::BurstEnded() {
  if (!options_.release_memory || trim_pending_ || draining_.load()) return false;
  // Not while requests are still held: a trim walks every arena under its
  // lock, and during a flood that stalls every I/O thread for no gain.
  if (budget_.Used() > kTrimAfterBudgetBytes / 4) return false;
  bool conns_burst = conns_peak_ >= kTrimAfterConnections && conns_.size() <= conns_peak_ / 4;
  bool budget_burst = budget_.Peak() >= kTrimAfterBudgetBytes;
  if (!conns_burst && !budget_burst) return false;
  trim_pending_ = true;
  return true;
}

void Server::Impl::ScheduleTrim() {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    at = last_trim_ + kTrimInterval;
  }
  trim_timer_->expires_at(std::max(at, std::chrono::steady_clock::now()));
  trim_timer_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) {
      Trim();
      return;
    }
    std::lock_guard lock(mu_);
    trim_pending_ = false;
  });
}

void Server::Impl::Trim() {
  TrimAllocator();
  std::lock_guard lock(mu_);
  trim_pending_ = false;
  last_trim_ = std::chrono::steady_clock::now();
  conns_peak_ = conns_.size();
  (void)budget_.TakePeak();
}

bool Server::Impl::Shutdown(std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  {
    std::lock_guard lock(mu_);
    if (!started_) return true;
    if (shut_down_) return conns_.empty();
    shut_down_ = true;
    draining_.store(true);
  }
  // Stop accepting, and wait until the listener is really closed.
  std::promise<void> closed;
  asio::post(loops_[0]->Context(), [this, &closed] {
    boost::system::error_code ec;
    acceptor_->close(ec);
    retry_->cancel();
    trim_timer_->cancel();
    closed.set_value();
  });
  closed.get_future().wait();

  std::vector<std::shared_ptr<internal::Connection>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& [ptr, entry] : conns_) conns.push_back(entry.conn);
  }
  for (auto& conn : conns) asio::post(conn->Loop().Context(), [conn] { conn->Drain(); });
  conns.clear();

  {
    std::unique_lock lock(mu_);
    if (closed_cv_.wait_until(lock, deadline, [this] { return conns_.empty(); })) return true;
    for (auto& [ptr, entry] : conns_) conns.push_back(entry.conn);
  }
  for (auto& conn : conns) asio::post(conn->Loop().Context(), [conn] { conn->ForceClose(); });
  return false;
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() = default;

void Server::Start() { impl_->Start(); }

std::string Server::LocalAddress() const { return impl_->LocalAddress(); }

std::uint16_t Server::Port() const { return impl_->Port(); }

bool Server::Shutdown(std::chrono::milliseconds budget) { return impl_->Shutdown(budget); }

std::size_t Server::OpenConnections() const { return impl_->OpenConnections(); }

std::size_t Server::RequestsInFlight() const { return impl_->RequestsInFlight(); }

std::size_t Server::WorkerThreads() const { return impl_->WorkerThreads(); }

std::size_t Server::ParkedRequests() const { return impl_->ParkedRequests(); }
std::size_t Server::SuspendedRequests() const { return impl_->SuspendedRequests(); }
std::size_t Server::MaxSuspendedRequests() const { return impl_->MaxSuspendedRequests(); }
std::uint64_t Server::RequestsBegun() const { return impl_->RequestsBegun(); }

std::size_t Server::UnroutedBytes() const { return impl_->UnroutedBytes(); }

}  // namespace vn::http
