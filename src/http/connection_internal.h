// Connection: one accepted TCP connection of the Server, as a state machine
// on its I/O thread; IoLoop: one I/O thread's share of the front. A
// connection reads requests (header, then body within the limit and
// budget), hands each complete one to the worker pool, watches for the
// client going away while the handler runs, and writes the reply that comes
// back.
//
//   new (accepted, nothing read) --first byte--> reading --complete--> handling
//   handling --reply--> writing --keep-alive--> idle --first byte--> reading
//   handling --handler suspended--> handling (no worker: a record waits for
//     a wake signal, the deadline or the client going, then the worker runs
//     the continuation)
//   any state --error, timeout, drain of new/idle, force--> closed
//
// A connection accepted past the server's connection cap is refused: it
// answers 503 at once and closes.
//
// While reading, a connection charges what it holds (its buffer, the parsed
// header, the body so far) to the server's ReadBudget each time it waits
// for more input; with no room left its request is refused, and every loop
// drops its slowest holders (Shed). Its timer also checks, once a window,
// that the request keeps arriving at the minimum rate.
//
// The crossing to the pool and back is what costs most per request, so an
// IoLoop batches it: the requests completed in one round of its event loop
// go to the pool together, and replies that come back while a batch of them
// is already on its way to the loop join it instead of waking the loop
// again. Reads go through the loop's scratch buffer, so a connection keeps
// a buffer of its own only for a partial header or pipelined bytes.
//
// Thread-safety: every Connection member runs on its loop's thread, except
// the worker-side Run and Refuse (WorkerPool::Task), which touch only the
// request, the reply and the self-reference while the loop's side leaves
// them alone (state handling), and hand the connection back in one call
// (IoLoop::Reply, callable from any thread). Other IoLoop members run on
// its thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "http/read_budget_internal.h"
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
  // Runs each task on a worker thread, or refuses it (see
  // WorkerPool::SubmitBatch).
  virtual void Submit(WorkerPool::Task* const* tasks, std::size_t n) = 0;
  // A suspended request's wait ended: runs it again on a worker (see
  // WorkerPool::Resume) and gives back its count among suspended requests.
  // Any thread.
  virtual void Resume(WorkerPool::Task* task) = 0;
  // Where handlers park.
  virtual ParkHook& Parking() = 0;
  // Runs the server's handler (on a worker thread).
  virtual void Serve(ResponseWriter& w, Request& r) = 0;
  // The connection closed; called once, on its loop's thread.
  virtual void Closed(Connection* c) = 0;
  // A request's first byte arrived (a connection became "begun").
  virtual void Began() = 0;
  // What requests being read may hold, over every connection.
  virtual ReadBudget& Budget() = 0;
  // The budget ran out: every loop drops its slowest holders (IoLoop::Shed).
  virtual void Overloaded() = 0;
  // A connection or request was refused or dropped for load (see
  // ServerOptions::on_refused). Any thread.
  virtual void Refused(std::string_view reason) = 0;
};

// Bytes asked of the socket per read.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// A connection's socket and timer, bound to its loop's own executor type:
// each is half the size it would be with the polymorphic executor, and so is
// every wait pending on it, which matters for connections that sit parked
// by the ten thousand.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>,
                                                boost::asio::io_context::executor_type>;

// Ends one suspended request's wait, once, whoever comes first: a wake
// signal's callback, the loop's deadline timer, or the loop seeing the
// client go. Defined in connection.cpp.
struct ParkWaker;

class IoLoop {
 public:
  explicit IoLoop(ConnectionOwner& owner);
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  // Runs the loop until its context is stopped.
  void Run();
  // Scratch space for one read, used and released within one handler.
  char* Scratch() { return scratch_.get(); }

  // Queues `c` for the pool; the batch leaves once the completions ready in
  // this round of the loop have run.
  void Submit(Connection* c);
  // Any thread: `c` has its reply (or refusal) ready; its OnReply runs on
  // this loop soon after.
  void Reply(std::shared_ptr<Connection> c);

  // The connections of this loop that hold part of the read budget; they
  // enter and leave as their holdings do.
  void Hold(Connection* c) { holders_.insert(c); }
  void Unhold(Connection* c) { holders_.erase(c); }
  // Drops this loop's slowest holders, slowest first, while the budget is
  // above its low water.
  void Shed();

  // Fires `waker` at `at` unless something fired it first. One timer and
  // one heap of deadlines serve every suspended request of the loop, so a
  // parked request costs an entry here instead of a pending timer wait of
  // its own.
  void WakeAt(std::shared_ptr<ParkWaker> waker, std::chrono::steady_clock::time_point at);

 private:
  void Flush();
  void DeliverReplies();
  void ArmWakeTimer();
  void OnWakeTimer();

  ConnectionOwner& owner_;
  boost::asio::io_context ioc_{1};
  std::unique_ptr<char[]> scratch_;
  // Hand-offs waiting for the end of the round; a flush is posted when the
  // first one arrives.
  std::vector<WorkerPool::Task*> pending_;
  // Replies swapped out of replies_ for delivery, kept for their capacity.
  std::vector<std::shared_ptr<Connection>> delivering_;
  std::unordered_set<Connection*> holders_;
  // Suspended requests' deadlines, a min-heap on `at`. An entry whose waker
  // fired some other way stays until its time comes, or until a sweep: the
  // heap is swept of them whenever it has doubled since the last sweep.
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<ParkWaker> waker;
  };
  std::vector<Due> due_;
  std::size_t due_after_sweep_ = 0;
  Timer wake_timer_{ioc_};
  // When wake_timer_ expires; max() when it waits for nothing.
  std::chrono::steady_clock::time_point wake_timer_at_ = std::chrono::steady_clock::time_point::max();

  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> replies_ VN_GUARDED_BY(mu_);
  // A DeliverReplies is posted and has not yet taken replies_.
  bool delivery_posted_ VN_GUARDED_BY(mu_) = false;
};

class Connection final : public std::enable_shared_from_this<Connection>, public WorkerPool::Task {
 public:
  // `refused`: the server is at its connection cap; Start answers 503 and
  // closes. `socket` belongs to `loop`'s context.
  Connection(ConnectionOwner& owner, IoLoop& loop, Socket socket, bool refused = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The rest run on the loop's thread.
  void Start();
  // Closes the connection if it has not begun a request (new or idle);
  // otherwise it closes after the current reply.
  void Drain();
  // Closes now, cancelling the context of a running request.
  void ForceClose();
  // Dropped to free the read budget (IoLoop::Shed): as a client below the
  // minimum rate.
  void Shed();
  // Bytes per second of the request being read, since its first byte.
  double ReadRate(std::chrono::steady_clock::time_point now) const;
  // The reply (or the pool's refusal) is back: writes it.
  void OnReply();

  IoLoop& Loop() const { return loop_; }
  bool Refused() const { return refused_; }

  // Answers a connection refused before it became a Connection with a 503
  // carrying `message`, as far as the socket takes it at once, and closes
  // it. Any thread that owns `socket`.
  static void RefuseAtOnce(Socket& socket, std::string_view message);

  // WorkerPool::Task, on a worker (Run) or any thread (Refuse): runs the
  // handler, or prepares the 503; either hands the connection back once.
  void Run() override;
  void Refuse() override;

 private:
  friend struct ParkWaker;
  struct Suspended;
  enum class State {
    kNew,        // accepted, no byte of a request yet
    kIdle,       // keep-alive, between requests
    kReading,    // a request has begun: header or body being read
    kHandling,   // the handler runs on a worker
    kWriting,    // a reply is being written
    kLingering,  // reply sent with close: draining input before closing
    kClosed,
  };
  class Parser;
  using Clock = std::chrono::steady_clock;

  // Deadlines: one timer per connection, re-armed only when a deadline
  // comes earlier than the pending expiry, so the steady flow of requests
  // on a keep-alive connection costs no timer work.
  void SetDeadline(std::chrono::milliseconds d);
  void ClearDeadline() {
    deadline_ = Clock::time_point::max();
    rate_check_ = Clock::time_point::max();
  }
  void ArmTimer(Clock::time_point at);
  void OnTimer(std::uint64_t gen);
  void OnTimeout();
  // The minimum rate, checked once a window while a request is read; false
  // when the client fell below it and was dropped.
  bool CheckRate(Clock::time_point now);
  // Drops a request being read for load or slowness, counted as `reason`.
  void DropSlow(std::string_view reason);

  // The read budget: what this connection holds for its request, charged
  // whenever it waits for more input (false: refused, no room) and given
  // back when the request is dispatched, answered or closed.
  std::size_t Held() const;
  bool Account();
  void Uncharge();

  // Readability: one wait at a time, which serves for the next request, for
  // more of the current one, and to notice the client leaving while its
  // handler runs.
  void WaitReadable();
  void OnReadable(const boost::system::error_code& ec);
  void BeginRequest();
  // Reads what the socket has and feeds it to the parser, until the request
  // is complete or answered, or the socket has no more for now.
  void ReadAvailable();
  enum class Fed {
    kMore,      // the parser wants more input
    kComplete,  // the request is complete (bytes left over are the next one's)
    kAnswered,  // a local reply was sent (or the connection closed)
  };
  // Feeds [data, data+n) to the parser; `used` gets the bytes it took.
  Fed Feed(const char* data, std::size_t n, std::size_t& used);
  // Feeds the buffered bytes and dispatches a complete request; true when
  // more input is wanted.
  bool ParseBuffered();
  // Appends bytes to buffer_, which must have room.
  void Keep(const char* data, std::size_t n);
  // Completes the Request once its header is parsed; false when it was
  // answered instead (or the connection closed).
  bool OnHeader();
  void Dispatch();
  void CheckPeer();
  // A streamed reply (connection_stream.cpp). On the worker: hands one part
  // to the loop and waits until the socket took it or the request ended;
  // false when the part cannot reach the client. A client that takes no
  // part for a minute loses the connection, so it cannot hold the worker.
  bool SendPart(const Reply& part, bool first);
  // On the loop: writes one part of a streamed reply; closes the connection
  // when the write fails. `done` closes once the part is written or lost.
  void WritePart(std::shared_ptr<const std::string> bytes, std::shared_ptr<base::Signal> done,
                 std::shared_ptr<std::atomic<bool>> ok);
  // On the worker: a writer for the handler or a continuation, its header
  // holding `header`.
  BufferedWriter Writer(HeaderMap header);
  // On the worker, once the handler (or a continuation) returned: keeps a
  // suspended request as its record, else hands the reply to the loop.
  void Finish(BufferedWriter& w, bool failed);
  // On the worker: turns the request the handler suspended into a record
  // that waits without the worker, and arms its wake-ups.
  void Suspend(BufferedWriter&& w, std::unique_ptr<Request::Waiting> waiting);
  // Runs what the request's layers left for its reply (Request::AfterReply).
  void RunAfterReply(int status);
  // Forgets the callbacks of the record's wake-ups (any thread).
  static void Unwatch(Suspended& s);
  // On the loop: the suspended request's deadline, and who ends its wait
  // when the client goes away.
  void ArmParkTimer(std::shared_ptr<ParkWaker> waker, Clock::time_point deadline);
  // On the loop: the client went away or the connection closed; a
  // suspended request resumes (and finds its context cancelled).
  void EndPark();
  void SendLocal(Reply reply);
  void Send(bool close);
  void OnWritten(const boost::system::error_code& ec);
  void LingeringClose();
  void Discard();
  void Close();

  ConnectionOwner& owner_;
  IoLoop& loop_;
  const ServerOptions& options_;
  const bool refused_;
  Socket socket_;
  Timer timer_;
  // Bytes read but not yet parsed: a header in progress, or the start of a
  // pipelined request. Released whenever it empties, so an idle connection
  // holds no buffer.
  boost::beast::flat_buffer buffer_;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;

  State state_ = State::kNew;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_expiry_ = Clock::time_point::max();
  std::uint64_t timer_gen_ = 0;  // a timer callback acts only for its own arming
  bool timer_pending_ = false;
  bool waiting_ = false;         // a readability wait is pending
  bool readable_ = false;        // input arrived while the handler ran
  bool header_done_ = false;
  bool body_unread_ = false;  // the request's body is left in the socket
  bool peer_gone_ = false;   // the client closed while its handler ran
  bool draining_ = false;    // Drain was called
  bool keep_alive_ = false;  // the request allows another one on this connection
  bool head_request_ = false;
  bool close_after_write_ = false;
  int version_ = 11;
  std::size_t body_limit_ = 0;
  std::size_t discarded_ = 0;
  // Read budget charged now.
  std::size_t charged_ = 0;
  // The request being read: when it began, bytes read since, and the
  // window of the minimum rate (its start and the bytes read then).
  Clock::time_point read_begin_;
  std::size_t bytes_read_ = 0;
  Clock::time_point rate_mark_;
  std::size_t rate_mark_bytes_ = 0;
  Clock::time_point rate_check_ = Clock::time_point::max();
  std::unique_ptr<Parser> parser_;
  // The request in flight; the worker uses it while state is kHandling.
  std::unique_ptr<Request> request_;
  std::optional<base::Context> ctx_;
  // Set before the request goes to the pool, then used by the worker alone
  // until it hands back: the context to end when the handler returns, the
  // reference that keeps this connection alive meanwhile, and the reply.
  std::optional<base::Context> handler_ctx_;
  std::shared_ptr<Connection> self_;
  Reply reply_;
  bool failed_ = false;
  // The handler streamed its reply: reply_ holds the body not yet sent,
  // which goes as the last chunks.
  bool streamed_ = false;
  // The suspended request's record: set on the worker before the wait is
  // armed, taken by the worker that resumes it. No thread touches it while
  // the request waits.
  std::unique_ptr<Suspended> suspended_;
  // On the loop: who ends the suspended request's wait when the client
  // goes (its deadline is on the loop's heap).
  std::shared_ptr<ParkWaker> park_waker_;
  std::string out_head_;
  std::string out_body_;
};

}  // namespace vn::http::internal
