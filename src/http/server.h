// Server: the daemon's HTTP/1.x front. It accepts connections, reads each
// request (header, then the body up to the route's byte limit), hands the
// complete request to a worker thread where the synchronous handler runs,
// and writes the reply, with keep-alive and pipelining.
//
//   vn::http::ServerOptions options;
//   options.address = "127.0.0.1:0";
//   vn::http::Server server(options, handler);
//   server.Start();                                  // throws on a listen error
//   vn::base::Log("listening on {}", server.LocalAddress());
//   ...
//   if (!server.Shutdown(std::chrono::seconds(5))) { /* budget exhausted */ }
//
// Connections are served by I/O threads that never run handler code; each
// complete request runs on a worker of an elastic pool (idle threads reused,
// then retired), so a handler may block, and a parked long poll holds only
// its own worker.
//
// Bounds, so that a flood of connections or of slow requests cannot exhaust
// threads, descriptors or memory:
// - At most max_connections connections are served at once. Past that, a
//   new connection is answered at once with 503 {"error":"too many
//   connections"} (Retry-After: 5, Connection: close) and closed; should
//   even those refusals pile up, the server stops accepting until a
//   connection closes, leaving the rest in the kernel's listen queue.
// - At most max_handler_threads handlers run at once (parked ones aside).
//   Past that, requests wait in a queue of max_queued_requests; past that,
//   and when no worker thread can be started at all, a request is answered
//   503 {"error":"server is busy"} with Retry-After: 5 without running its
//   handler (the connection stays usable).
// - A handler that parks (Request::Park) stops counting against
//   max_handler_threads; at most max_parked_requests are parked at once,
//   and a park past that is refused.
// - A handler that suspends (Request::Suspend) gives its thread back: the
//   request waits as a record of a few hundred bytes beside its connection,
//   and its continuation runs on a worker when the wait ends. At most
//   max_suspended_requests wait so at once (by default as many as there
//   are connections, within suspended_memory_bytes), and a suspension past
//   that is refused. A woken request queues for a worker past
//   max_queued_requests: its place was counted when it suspended.
// - At most max_conns_per_client connections come from one client address
//   (an IPv6 client's /64). Past that, a new connection from it is answered
//   503 {"error":"too many connections from this client"} (Retry-After: 5)
//   and closed at once. Loopback peers are not limited unless
//   limit_loopback_clients says so: a reverse proxy on this host carries
//   every client.
// - Requests being read (a header in progress, a body before its handler
//   runs) hold at most max_unrouted_bytes between them. A request that
//   would take more is answered 503 {"error":"too many slow requests"}
//   (Retry-After: 5, Connection: close), and the slowest of those holding
//   bytes are dropped until three quarters of the budget are free again.
// - A request being read must keep arriving at min_read_rate bytes per
//   second, measured over each read_rate_window from its first byte; a
//   client that falls below is dropped (closed while its header is read;
//   answered 503 {"error":"request body arrived too slowly"} while its
//   body is). A request that is complete is not watched.
// Start raises the process's soft descriptor limit towards the hard one
// when max_connections needs it; when even the hard limit is too low, it
// serves as many connections as fit (and logs how many).
//
// Reading a request:
// - The request header must arrive within the read-header timeout (for the
//   first request, counted from the accept; later, from the first byte),
//   else the connection closes without a reply. A header larger than
//   max_header_bytes is answered 431 and the connection closes.
// - Between requests a keep-alive connection may stay idle for the idle
//   timeout, then it closes.
// - The body is read before the handler runs, up to limit+1 bytes, the limit
//   coming from the body-limit resolver. A larger body is cut there: the
//   handler sees limit+1 bytes (so a decoder can refuse it) and the
//   connection closes after the reply instead of reading the rest. A body
//   that has not arrived within the body budget (or falls below the
//   minimum rate) is answered 503
//   {"error":"request body arrived too slowly"} with Retry-After: 5 and
//   Connection: close, and the handler is not called. A request without a
//   body is never delayed.
// - A request whose resolver answers kBodyNotRead is handed over as soon as
//   its header is in: nothing of its body is read, held or timed (no
//   100 Continue either), the handler sees an empty body, and the
//   connection closes after the reply, since the end of the body (where a
//   next request would begin) is never looked for.
// - There is no read timeout once the request is complete, and no write
//   timeout.
// While a handler runs, the front watches the connection: when the client
// goes away, the request's context is cancelled.
//
// Memory: a connection keeps no buffer while idle and gives up its buffers
// when it closes; bodies grow with the bytes that arrive, not with the
// length the client declares. With release_memory, the front asks malloc
// to hand freed memory back to the system after a burst of connections or
// of held requests.
//
// Replies: the whole reply is buffered and sent with Content-Length when the
// handler returns; HEAD replies carry no body; replies on one connection go
// out in request order.
//
// Thread-safety: Start and Shutdown from one controlling thread (never from
// a handler); LocalAddress and Port from any thread after Start. The handler
// is called on many worker threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace vn::http {

// "http: invalid listen address": the address is not "host:port".
extern const base::Error ErrInvalidAddress;

// What one suspended request is reckoned to hold, its connection and its
// request included, for the default bound on suspended requests: above
// what a parked pull measures (under 4 KB, bench/park_pull.sh), so the
// bound errs on the safe side.
inline constexpr std::size_t kSuspendedRequestBytes = 8192;

// The body limit applied when the resolver does not say otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 262'144;

// The body-limit resolver's answer for a request whose body the front does
// not read at all (see "Reading a request" above).
inline constexpr std::size_t kBodyNotRead = 0;

struct ServerOptions {
  // "host:port". An empty host listens on every interface; an IPv6 host is
  // written in brackets ("[::1]:8080"); port 0 picks a free port.
  std::string address = ":8080";
  // I/O threads; 0 means one per hardware thread.
  unsigned io_threads = 0;
  // Time allowed for a request header to arrive.
  std::chrono::milliseconds read_header_timeout{10'000};
  // Time a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120'000};
  // Largest request header, request line included; larger ones get 431.
  std::size_t max_header_bytes = 1 << 20;
  // The body byte limit of a request, given the request with its header but
  // no body yet (the router's Match may be used), or kBodyNotRead. Called
  // on an I/O thread: it must be quick and must not block. Empty:
  // kDefaultBodyLimit.
  std::function<std::size_t(const Request&)> body_limit;
  // Time allowed for the body (up to its limit) once the header is read.
  std::chrono::milliseconds body_read_budget{60'000};
  // Connections served at once; see the bounds above.
  std::size_t max_connections = 16'384;
  // Handler threads running at once, parked ones aside.
  std::size_t max_handler_threads = 512;
  // Requests that may wait for a handler thread past that ceiling.
  std::size_t max_queued_requests = 1024;
  // Requests that may be parked at once (each holds a worker thread).
  std::size_t max_parked_requests = 1024;
  // Requests that may be suspended at once (holding no thread); 0: as
  // many as the connections served (the descriptor limit may lower those),
  // but no more than suspended_memory_bytes / kSuspendedRequestBytes.
  std::size_t max_suspended_requests = 0;
  // Memory that suspended requests may take between them, for the default
  // bound above.
  std::size_t suspended_memory_bytes = 256 << 20;
  // Connections one client address may hold at once; 0 is no limit.
  std::size_t max_conns_per_client = 256;
  // Whether loopback peers count against max_conns_per_client.
  bool limit_loopback_clients = false;
  // Bytes all requests being read may hold at once; 0 is no limit.
  std::size_t max_unrouted_bytes = 64 << 20;
  // Slowest transfer a request being read may keep, in bytes per second
  // over each window; 0 watches no rate.
  std::size_t min_read_rate = 1024;
  std::chrono::milliseconds read_rate_window{5'000};
  // Trim malloc after bursts (glibc; the whole process's heap).
  bool release_memory = true;
  // Called for each connection or request refused or dropped for load,
  // with the reason: "connections" (the connection cap), "client" (the
  // per-client limit), "budget" (no room in max_unrouted_bytes), "shed"
  // (dropped to make room), "slow" (below the minimum rate or past a read
  // deadline) or "busy" (no worker free). Called on I/O and worker threads:
  // it must be quick and must not block.
  std::function<void(std::string_view reason)> on_refused;
  // Stack size of each worker thread.
  std::size_t worker_stack_bytes = 512 * 1024;
  // How long an idle worker thread lingers before it ends.
  std::chrono::milliseconds worker_idle_timeout{10'000};
  // For tests: how worker threads are started (as pthread_create: 0 or an
  // errno value). Empty: real threads.
  std::function<int(void* (*)(void*), void*)> start_worker_for_test;
};

class Server {
 public:
  // `handler` serves every request and must stay valid until the Server is
  // destroyed (it is copied; what it refers to must outlive the Server).
  Server(ServerOptions options, Handler handler);
  // Shuts down with no budget when still serving (closing every connection
  // and cancelling the contexts of running requests), then waits for
  // running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts serving in the background; returns once
  // connections are accepted. Throws ErrInvalidAddress (wrapped) for a
  // malformed address, and an OSError ("listen tcp <address>: <reason>")
  // when the address cannot be bound, e.g. when it is in use. Call once.
  void Start();

  // The bound address as "ip:port" (IPv6 in brackets), and its port.
  std::string LocalAddress() const;
  std::uint16_t Port() const;

  // Stops accepting, closes at once every connection that has not begun a
  // request (also those accepted from now on) and every idle keep-alive
  // connection, and lets requests in progress finish: each connection
  // closes after its current reply. Nothing in flight is cancelled. When
  // all connections have closed within `budget`, returns true; otherwise
  // closes the rest, cancels the contexts of their running requests and
  // returns false (handlers may still be running then; the destructor waits
  // for them). A request counts as begun from its first byte. Later calls
  // return false at once unless everything was already closed.
  bool Shutdown(std::chrono::milliseconds budget);

  // Connections open now (refused ones still closing included), requests
  // accepted and not yet answered (queued, running, parked or suspended),
  // worker threads alive, and requests parked or suspended now. For tests
  // and metrics.
  std::size_t OpenConnections() const;
  std::size_t RequestsInFlight() const;
  std::size_t WorkerThreads() const;
  std::size_t ParkedRequests() const;
  // Of those, the requests suspended now (waiting without a thread), and
  // how many may be (fixed once Start returned).
  std::size_t SuspendedRequests() const;
  std::size_t MaxSuspendedRequests() const;
  // Requests begun since Start (counted at their first byte, complete or
  // not): shows that the server has seen a partial request.
  std::uint64_t RequestsBegun() const;
  // Bytes held now by requests being read (see max_unrouted_bytes).
  std::size_t UnroutedBytes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::http
