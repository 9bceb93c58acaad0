// Connection: one accepted TCP connection of the Server, as a state machine
// on its I/O thread. It reads requests (header, then body within the limit
// and budget), hands each complete one to its owner for a worker thread,
// watches for the client going away while the handler runs, and writes the
// reply that comes back.
//
//   new (accepted, nothing read) --first byte--> reading --complete--> handling
//   handling --reply--> writing --keep-alive--> idle --first byte--> reading
//   any state --error, timeout, drain of new/idle, force--> closed
//
// A connection accepted past the server's connection cap is refused: it
// answers 503 at once and closes.
//
// Thread-safety: every member runs on the connection's executor (one I/O
// thread), except the worker-side Run and Refuse (WorkerPool::Task), which
// touch only the request, the reply and the self-reference while the I/O
// side leaves them alone (state handling), and post back in one call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "http/reply_internal.h"
#include "http/request.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace vn::http::internal {

class Connection;

// What a connection needs from its server. Implemented by Server::Impl,
// which outlives its connections.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual const ServerOptions& Options() const = 0;
  // True once Shutdown began: connections close after their current reply.
  virtual bool Draining() const = 0;
  // Runs `task` on a worker thread, or refuses it (see WorkerPool::Submit).
  virtual void Submit(WorkerPool::Task* task) = 0;
  // Where handlers park.
  virtual ParkHook& Parking() = 0;
  // Runs the server's handler (on a worker thread).
  virtual void Serve(ResponseWriter& w, Request& r) = 0;
  // The connection closed; called once, on its executor.
  virtual void Closed(Connection* c) = 0;
};

class Connection final : public std::enable_shared_from_this<Connection>, public WorkerPool::Task {
 public:
  // `refused`: the server is at its connection cap; Start answers 503 and
  // closes.
  Connection(ConnectionOwner& owner, boost::asio::ip::tcp::socket socket, bool refused = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The rest run on Executor().
  void Start();
  // Closes the connection if it has not begun a request (new or idle);
  // otherwise it closes after the current reply.
  void Drain();
  // Closes now, cancelling the context of a running request.
  void ForceClose();

  const boost::asio::any_io_executor& Executor() const { return executor_; }
  bool Refused() const { return refused_; }

  // WorkerPool::Task, on a worker (Run) or any thread (Refuse): runs the
  // handler, or has the I/O side answer 503; either posts back once.
  void Run() override;
  void Refuse() override;

 private:
  enum class State {
    kNew,        // accepted, no byte of a request yet
    kIdle,       // keep-alive, between requests
    kReading,    // a request has begun: header or body being read
    kHandling,   // the handler runs on a worker
    kWriting,    // a reply is being written
    kLingering,  // reply sent with close: draining input before closing
    kClosed,
  };
  struct Parser;

  void ArmTimer(std::chrono::milliseconds d);
  void DisarmTimer();
  void OnTimeout();
  void WaitForRequest();
  void OnReadable(const boost::system::error_code& ec);
  void BeginRequest();
  void ReadMore();
  void OnRead(const boost::system::error_code& ec, std::size_t bytes);
  void Parse();
  // Builds the Request from the parsed header; false when parsing must not
  // continue now (a local reply or a 100 Continue is being written).
  bool OnHeader();
  void Dispatch();
  void Watch();
  void OnWatch(const boost::system::error_code& ec);
  void OnReply();
  void OnRefused();
  void SendLocal(Reply reply);
  void Write(bool close);
  void OnWritten(const boost::system::error_code& ec);
  void LingeringClose();
  void Discard();
  void Close();

  ConnectionOwner& owner_;
  const ServerOptions& options_;
  const bool refused_;
  const boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  // Holds bytes read but not yet parsed: a header in progress, or the start
  // of a pipelined request. Released whenever it is empty between requests,
  // so an idle connection holds no buffer.
  boost::beast::flat_buffer buffer_;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;

  State state_ = State::kNew;
  std::uint64_t timer_gen_ = 0;  // a timer callback acts only for its own arming
  bool header_done_ = false;
  bool slow_body_ = false;   // the body budget ran out; answer 503 once the read stops
  bool peer_gone_ = false;   // the client closed while its handler ran
  bool draining_ = false;    // Drain was called
  bool watching_ = false;    // a readability wait is pending during handling
  bool keep_alive_ = false;  // the request allows another one on this connection
  bool head_request_ = false;
  bool close_after_write_ = false;
  int version_ = 11;
  std::size_t body_limit_ = 0;
  std::size_t discarded_ = 0;
  std::unique_ptr<Parser> parser_;
  // The request in flight; the worker uses it while state is kHandling.
  std::unique_ptr<Request> request_;
  std::optional<base::Context> ctx_;
  // Set before the request goes to the pool, then used by the worker alone
  // until it posts back: the context to end when the handler returns, the
  // reference that keeps this connection alive meanwhile, and the reply.
  std::optional<base::Context> handler_ctx_;
  std::shared_ptr<Connection> self_;
  Reply reply_;
  bool failed_ = false;
  std::string out_head_;
  std::string out_body_;
};

}  // namespace vn::http::internal
