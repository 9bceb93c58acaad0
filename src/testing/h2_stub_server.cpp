/*
 * Serves HTTP/2 over loopback TCP with nghttp2. The constructor binds an ephemeral port and starts
 * an acceptor thread, which starts one serving thread per connection. Each serving thread owns a
 * Connection whose stream map is filled in by the header and data callbacks. When a request's
 * END_STREAM arrives, the thread calls the handler, records the request under the shared mutex and
 * submits the response, whose body readBody hands out in chunks. The destructor shuts the sockets
 * down so that blocked accept and recv calls return, then joins every thread.
 */
#include "testing/h2_stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace vn::testing {
namespace {

// One request in flight, plus the response body and how many of its bytes readBody has handed out
// so far.
struct Stream {
  StubRequest request;
  std::string response_body;
  std::size_t sent = 0;
};

struct Connection {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
  H2StubServer::Handler handler;
  std::function<void(StubRequest)> record;
};

ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* c = static_cast<Connection*>(user);
  ssize_t n = ::send(c->fd, data, length, MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN ? NGHTTP2_ERR_WOULDBLOCK : NGHTTP2_ERR_CALLBACK_FAILURE;
  return n;
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // Only request-opening HEADERS create an entry; onHeader, onData and readBody skip stream ids
    // that have none.
    c->streams[frame->hd.stream_id];
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    it->second.request.method = v;
  } else if (n == ":path") {
    it->second.request.target = v;
  } else if (!n.empty() && n[0] != ':') {
    it->second.request.headers.Add(n, v);
  }
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Stream& s = it->second;
  // Hands out at most length bytes per call: a 20000-byte body offered 16384 at a time goes out as
  // 16384 and then 3616, with EOF set on the second call.
  const std::size_t n = std::min(length, s.response_body.size() - s.sent);
  std::copy_n(s.response_body.data() + s.sent, n, buf);
  s.sent += n;
  if (s.sent == s.response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  // Acts only on the frame that ends the client's side of a stream, a HEADERS with no body or the
  // last DATA, so the request is complete.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  StubResponse answer = c->handler ? c->handler(it->second.request) : StubResponse{};
  // The request is recorded before the response is submitted, so WaitForRequests can return before
  // the client has its reply.
  c->record(it->second.request);
  it->second.response_body = answer.body;
  std::vector<std::string> texts;  // owns what nva points at
  texts.push_back(std::to_string(answer.status));
  std::vector<nghttp2_nv> nva;
  auto add = [&nva](const std::string& n, const std::string& v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  // nva holds raw pointers into status_name, texts and answer.headers, so each must stay alive
  // until nghttp2_submit_response returns.
  const std::string status_name = ":status";
  add(status_name, texts[0]);
  for (const auto& [n, v] : answer.headers) add(n, v);
  nghttp2_data_provider body{};
  body.read_callback = readBody;
  nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), &body);
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  // Frees the stream's entry once it closes; its request was already copied into the shared list.
  static_cast<Connection*>(user)->streams.erase(stream_id);
  return 0;
}

}  // namespace

struct H2StubServer::Impl {
  int listen_fd = -1;
  int port = 0;
  std::jthread acceptor;
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  Handler handler VN_GUARDED_BY(mu);
  std::vector<StubRequest> requests VN_GUARDED_BY(mu);
  std::vector<int> fds VN_GUARDED_BY(mu);
  std::vector<std::jthread> connections VN_GUARDED_BY(mu);
  bool stopping VN_GUARDED_BY(mu) = false;

  // Runs one connection to its end on its own thread. The handler is copied when the connection
  // starts, so a later SetHandler affects only new connections.
  void serve(int fd) {
    Connection c;
    c.fd = fd;
    {
      std::lock_guard lock(mu);
      c.handler = handler;
    }
    c.record = [this](StubRequest r) {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
      arrived.notify_all();
    };
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, onSend);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_server_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, &iv, 1);
    uint8_t buf[16384];
    // Alternates flushing queued frames with a blocking recv. It stops when a send fails, the
    // session wants no more I/O, the peer closes, recv fails, or nghttp2 rejects the bytes (an
    // HTTP/1.1 preface, for instance).
    while (nghttp2_session_send(c.session) == 0 &&
           (nghttp2_session_want_read(c.session) || nghttp2_session_want_write(c.session))) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(c.session, buf, static_cast<size_t>(n)) < 0) break;
    }
    nghttp2_session_del(c.session);
    ::close(fd);
  }

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      // accept fails once the destructor shuts the listening socket down.
      if (fd < 0) return;  // shut down
      std::lock_guard lock(mu);
      // stopping is checked under the lock the destructor sets it with. A socket accepted after
      // the destructor has shut down every fd in fds is closed rather than served, since its
      // thread would otherwise block in recv.
      if (stopping) {
        ::close(fd);
        return;
      }
      fds.push_back(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

H2StubServer::H2StubServer() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl_->listen_fd < 0) throw base::OSError("socket", "127.0.0.1", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address leaves port 0, so the kernel picks an ephemeral port and getsockname reads
  // back which one.
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(impl_->listen_fd);
    throw base::OSError("listen", "127.0.0.1", err);
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::jthread([this] { impl_->acceptLoop(); });
}

H2StubServer::~H2StubServer() {
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shutting down every connection socket makes each serving thread's recv return, so the joins
    // below can finish.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // The acceptor is joined before connections is moved out, so it cannot add a thread after the
  // move.
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    connections = std::move(impl_->connections);
  }
  // The jthreads are joined outside the lock, because each serving thread's record callback takes
  // the same mutex.
  connections.clear();  // joins
  ::close(impl_->listen_fd);
}

std::string H2StubServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void H2StubServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<StubRequest> H2StubServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool H2StubServer::WaitForRequests(std::size_t n, base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts every request recorded since construction: after two earlier requests,
  // WaitForRequests(2) returns true at once.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace vn::testing
