/*
 * Runs a threaded HTTP/1.1 test server. An acceptor thread polls the listening socket and a wake
 * pipe, and it starts one worker thread for each accepted connection. Each worker does the TLS
 * handshake if TLS is on, then loops over ReadRequest, records each request under the shared
 * mutex, wakes waiters, and writes the handler's answer through Answer. That mutex guards the
 * handler, the recorded requests, the counters, the keep-alive and stop flags, and the set of open
 * sockets. The same condition variable serves request waiters and delayed answers. The destructor
 * sets the stop flag, shuts sockets down, writes to the wake pipe, and joins the acceptor before
 * the workers.
 */
#include "testing/stub_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "base/integer.h"
#include "base/thread_annotations.h"

namespace vn::testing {
namespace {

// Bounds on a request's head and body; ReadRequest gives up on the request rather than buffering
// past them.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Size of each write while streaming `stream_bytes`.
constexpr std::size_t kStreamChunk = 16 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reason phrase for the status line; any code not listed gets the word "Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS over the same socket.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Appends what arrives to `buf`; false on end of input or an error.
  bool ReadSome(std::string& buf) {
    char tmp[16384];
    for (;;) {
      // Both calls return a byte count, or at most zero at end or on error; only the plain socket
      // path retries on EINTR, and any other non-positive result ends the connection.
      long n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
      }
      if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // Loops until every byte is out, since send may take only part; MSG_NOSIGNAL keeps a
      // vanished peer from raising SIGPIPE on the plain path.
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::optional<std::size_t> ParseSize(std::string_view text, int radix) {
  return base::ParseInteger<std::size_t>(text, radix);
}

// Reads one request: head, then a body by Content-Length or chunked. nullopt
// when the peer goes away or sends something this stub does not read. `buf`
// holds what was read past the request, for the connection's next one.
std::optional<StubRequest> ReadRequest(Conn& conn, std::string& buf) {
  std::size_t head_end;
  // Reads until the blank line that ends the head, failing once more than kMaxHeadBytes are
  // buffered without one.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeadBytes || !conn.ReadSome(buf)) return std::nullopt;
  }
  StubRequest req;
  std::string_view head(buf.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The method runs up to the first space and the target lies between the first and last: "GET
  // /a?x=1 HTTP/1.1" gives "GET" and "/a?x=1". A line with one space fails, since sp2 then equals
  // sp1.
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Header lines start after the request line; a head without CRLF holds only the request line.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    // Lines without a colon are skipped; names and values are trimmed of spaces and tabs.
    if (colon != std::string_view::npos) req.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    pos = next + 2;
  }
  // Bytes after the head (the body's start and possibly later requests) move to `rest`; `buf` is
  // refilled below with whatever follows this request.
  std::string rest = buf.substr(head_end + 4);
  buf.clear();

  // The interim answer goes out before any body is read, because a client waiting for it holds the
  // body back until then.
  if (auto expect = req.headers.Get("Expect"); expect && http::EqualFold(*expect, "100-continue")) {
    if (!conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  auto te = req.headers.Get("Transfer-Encoding");
  // Chunked framing is checked first, so any Content-Length alongside it is ignored.
  if (te && http::HasToken(*te, "chunked")) {
    // Chunk sizes, chunk data, and the empty trailer; extensions ignored.
    std::size_t at = 0;
    for (;;) {
      std::size_t eol;
      while ((eol = rest.find("\r\n", at)) == std::string::npos) {
        if (rest.size() > kMaxBodyBytes || !conn.ReadSome(rest)) return std::nullopt;
      }
      std::string_view size_text(rest.data() + at, eol - at);
      // Drops a chunk extension, so "2;x=y" parses as 2.
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = ParseSize(Trim(size_text), 16);
      // Refuses an unparsable size, and a size that would take the body past kMaxBodyBytes: with
      // 10 bytes already read, a size of 0x1000000 gives 16777226, which is over the limit.
      if (!size || req.body.size() + *size > kMaxBodyBytes) return std::nullopt;
      at = eol + 2;
      if (*size == 0) {
        // The empty trailer's line end; what follows is the next request.
        while (rest.size() < at + 2) {
          if (!conn.ReadSome(rest)) return std::nullopt;
        }
        buf = rest.substr(at + 2);
        break;
      }
      // Waits for the chunk data and the two bytes after it; those two bytes are skipped, not
      // checked.
      while (rest.size() < at + *size + 2) {
        if (!conn.ReadSome(rest)) return std::nullopt;
      }
      req.body.append(rest, at, *size);
      at += *size + 2;
    }
    return req;
  }
  // With neither framing header the body is empty, as for a plain GET.
  std::size_t length = 0;
  if (auto cl = req.headers.Get("Content-Length")) {
    auto n = ParseSize(Trim(*cl), 10);
    if (!n || *n > kMaxBodyBytes) return std::nullopt;
    length = *n;
  }
  while (rest.size() < length) {
    if (!conn.ReadSome(rest)) return std::nullopt;
  }
  // Keeps any bytes past the body for the next request, then cuts `rest` down to the body itself.
  buf = rest.substr(length);
  rest.resize(length);
  req.body = std::move(rest);
  return req;
}

// OpenSSL writes to sockets with write(2), so a client hanging up in the
// middle of a streamed answer would raise SIGPIPE in the test process.
void IgnoreSigpipe() {
  // call_once installs the ignore disposition once per process, even when several TLS servers
  // start at the same time.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

SSL_CTX* NewServerContext(const TlsOptions& tls) {
  IgnoreSigpipe();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw base::Error("stub server: SSL_CTX_new failed");
  // The certificate and key are parsed from memory; the local references are freed after
  // installation, because the context keeps its own.
  BIO* cert_bio = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // Short-circuit order skips installation when either PEM failed to parse;
  // SSL_CTX_check_private_key confirms that the key matches the certificate.
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    // Empties this thread's OpenSSL error queue, so that a later OpenSSL call in the test does not
    // see these errors.
    ERR_clear_error();
    SSL_CTX_free(ctx);
    throw base::Error("stub server: unusable TLS certificate or key");
  }
  return ctx;
}

}  // namespace

// State shared by all the server's threads. The acceptor and the workers hold a raw pointer to it,
// which stays valid because the destructor joins all of them before impl_ is destroyed.
struct StubServer::Impl {
  std::string address;
  int port = 0;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  SSL_CTX* ssl_ctx = nullptr;
  std::thread acceptor;
  // Connection threads; touched by the acceptor, then by the destructor
  // once the acceptor has ended.
  struct Worker {
    std::thread thread;
    // Stored by the thread as its last step, so ReapFinished joins only threads that have already
    // returned; it is shared between the thread and its Worker entry.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;

  mutable std::mutex mu;
  // Signalled when a request arrives and when the server stops.
  mutable std::condition_variable changed;
  bool stopping VN_GUARDED_BY(mu) = false;
  bool keep_alive VN_GUARDED_BY(mu) = false;
  Handler handler VN_GUARDED_BY(mu);
  std::vector<StubRequest> requests VN_GUARDED_BY(mu);
  // Incremented on every accept and never decremented.
  std::size_t connections VN_GUARDED_BY(mu) = 0;
  // Sockets of live connections, shut down on stop to unblock their threads.
  // A thread removes its socket before closing it, so a shut-down never
  // reaches a reused descriptor number.
  std::set<int> open_fds VN_GUARDED_BY(mu);

  void AcceptLoop();
  void Serve(int fd, bool keep_alive);
  // Answers `req`; true when the connection may carry another request.
  bool Answer(Conn& conn, const StubRequest& req, bool keep_alive);
  void ReapFinished();
};

// Moves finished workers to the tail, joins them, and drops them. This runs on each accept, so a
// long test does not pile up ended threads.
void StubServer::Impl::ReapFinished() {
  auto finished = std::partition(workers.begin(), workers.end(), [](const Worker& w) { return !w.done->load(); });
  for (auto it = finished; it != workers.end(); ++it) it->thread.join();
  workers.erase(finished, workers.end());
}

void StubServer::Impl::AcceptLoop() {
  for (;;) {
    // Blocks on both descriptors; any event on the wake pipe, which only the destructor writes,
    // ends the loop.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped, and the loop goes back to polling.
    if (fd < 0) continue;
    bool keep;
    {
      std::lock_guard lock(mu);
      // Checked under the same lock the destructor sets the flag under, so a socket is either
      // closed right here or registered early enough for the destructor's second shutdown pass to
      // see it.
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      ++connections;
      // Keep-alive is read once per connection when it is accepted, so SetKeepAlive affects only
      // connections accepted afterwards.
      keep = keep_alive;
    }
    ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, fd, keep, done] {
                         Serve(fd, keep);
                         done->store(true);
                       }),
                       done});
  }
}

void StubServer::Impl::Serve(int fd, bool keep_alive) {
  SSL* ssl = nullptr;
  bool handshake_ok = true;
  if (ssl_ctx != nullptr) {
    ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ssl, fd);
    // On a failed handshake no request is read, and the connection goes straight to cleanup.
    handshake_ok = SSL_accept(ssl) == 1;
  }
  if (handshake_ok) {
    Conn conn(fd, ssl);
    std::string buf;
    while (auto req = ReadRequest(conn, buf)) {
      {
        std::lock_guard lock(mu);
        // Recorded before answering, so WaitForRequests returns even while this answer is still
        // delayed or streaming.
        requests.push_back(*req);
      }
      changed.notify_all();
      if (!Answer(conn, *req, keep_alive)) break;
    }
  }
  if (ssl != nullptr) {
    // Empties the error queue a failed handshake or read may have left behind, before freeing the
    // session.
    ERR_clear_error();
    SSL_free(ssl);
  }
  {
    std::lock_guard lock(mu);
    // Removed from the set before close, so the destructor never shuts down a descriptor number
    // the system has already given to another socket.
    open_fds.erase(fd);
  }
  ::close(fd);
}

bool StubServer::Impl::Answer(Conn& conn, const StubRequest& req, bool keep_alive) {
  // Copies the handler under the lock and calls it without the lock, so a slow handler never
  // blocks SetHandler, Requests or other connections. With no handler set, the default
  // StubResponse (200, empty body) is used.
  Handler h;
  {
    std::lock_guard lock(mu);
    h = handler;
  }
  StubResponse resp;
  if (h) {
    try {
      resp = h(req);
    } catch (const std::exception& e) {
      // A handler that throws yields a 500 answer whose body is the exception's message.
      resp = StubResponse{.status = 500, .body = e.what()};
    }
  }
  if (resp.delay > base::Duration::zero()) {
    std::unique_lock lock(mu);
    // Waits on the condition variable rather than sleeping, so the destructor's notify ends the
    // delay; a stop means the connection closes without an answer.
    if (changed.wait_for(lock, resp.delay, [&] { return stopping; })) return false;
  }
  if (resp.hang_up) return false;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
  for (const auto& [name, value] : resp.headers) head += fmt::format("{}: {}\r\n", name, value);
  // 1xx, 204 and 304 answers carry no body and get no Content-Length.
  bool bodiless = resp.status / 100 == 1 || resp.status == 204 || resp.status == 304;
  std::uint64_t length = resp.body.size();
  if (resp.stream_bytes > 0) length = resp.stream_bytes;
  // Promises more than is sent: a body of "partial" (7 bytes) gives a head saying 1038, then the 7
  // bytes are written, then the connection closes.
  if (resp.close_mid_answer) length = 2 * resp.body.size() + 1024;
  if (!bodiless) head += fmt::format("Content-Length: {}\r\n", length);
  // Only a plain answer can keep the connection open; streamed and cut answers always send
  // Connection: close.
  const bool keep = keep_alive && resp.stream_bytes == 0 && !resp.close_mid_answer;
  head += keep ? "\r\n" : "Connection: close\r\n\r\n";
  if (!conn.WriteAll(head)) return false;
  if (bodiless) return keep;
  if (resp.stream_bytes == 0) return conn.WriteAll(resp.body) && keep;
  const std::string chunk(kStreamChunk, 'x');
  // Streams slices of a buffer of 'x' bytes: 40000 bytes go out as 16384, 16384 and 7232. A failed
  // write, as after the destructor's shutdown, ends the stream early.
  for (std::uint64_t left = resp.stream_bytes; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (!conn.WriteAll(std::string_view(chunk).substr(0, n))) return false;
    left -= n;
  }
  // A streamed answer always ends its connection.
  return false;
}

StubServer::StubServer(std::string address, const TlsOptions* tls, int port) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  // Tries the text as IPv4, then as IPv6, filling the matching address inside one storage; no name
  // lookup is done.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, impl_->address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, impl_->address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    throw base::Errorf("stub server: not an IP address: {}", impl_->address);
  }
  if (tls != nullptr) impl_->ssl_ctx = NewServerContext(*tls);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::OSError("socket", impl_->address, errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 64) != 0) {
    int code = errno;
    ::close(fd);
    if (impl_->ssl_ctx != nullptr) SSL_CTX_free(impl_->ssl_ctx);
    throw base::OSError("listen", impl_->address, code);
  }
  // Reads back the bound port, which is an ephemeral one when `port` was 0.
  len = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  impl_->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  impl_->listen_fd = fd;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(fd);
    if (impl_->ssl_ctx != nullptr) SSL_CTX_free(impl_->ssl_ctx);
    throw base::OSError("pipe", impl_->address, code);
  }
  impl_->wake_read = wake[0];
  impl_->wake_write = wake[1];
  // The acceptor starts last, once every field it reads has been set.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

StubServer::~StubServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Under the lock, so no connection can register between setting the flag and the first
    // shutdown pass; shutting sockets down unblocks workers that are reading or streaming.
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes answers that are waiting out a delay, which then see `stopping`.
  impl_->changed.notify_all();
  [[maybe_unused]] ssize_t n = ::write(impl_->wake_write, "x", 1);
  // Once the acceptor has been joined no socket can be added, so the second pass below reaches
  // every one that is left.
  impl_->acceptor.join();
  // A connection accepted just before the stop was registered after the
  // shut-downs above; shut it down too.
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined only after all shutdowns, since a worker blocked on an open socket would not return.
  for (auto& w : impl_->workers) w.thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_read);
  ::close(impl_->wake_write);
  // Freed last, because the workers' sessions were made from this context.
  if (impl_->ssl_ctx != nullptr) SSL_CTX_free(impl_->ssl_ctx);
}

std::string StubServer::URL() const {
  const char* scheme = impl_->ssl_ctx != nullptr ? "https" : "http";
  if (impl_->address.find(':') != std::string::npos) {
    return fmt::format("{}://[{}]:{}", scheme, impl_->address, impl_->port);
  }
  return fmt::format("{}://{}:{}", scheme, impl_->address, impl_->port);
}

int StubServer::Port() const { return impl_->port; }

const std::string& StubServer::Address() const { return impl_->address; }

void StubServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void StubServer::SetKeepAlive(bool keep_alive) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_alive = keep_alive;
}

std::vector<StubRequest> StubServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t StubServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool StubServer::WaitForRequests(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  // Rechecks the count each time a request is recorded, and returns the predicate's value when the
  // wait ends.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t StubServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace vn::testing
