// A PostgreSQL tenant scope: the tenant's pool plus one listening connection
// that turns the server's notifications on the tenant's channel into local
// wake-ups, so a Notify in any process wakes the waiters of every process
// that has the tenant open. The listening connection is opened by the
// scope's first Wait: most scopes (a request's store, a background pass, a
// test's) never wait, and a connection costs the server a backend.
#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "dialect/dialect_internal.h"
#include "dialect/postgres_internal.h"

namespace vn::dialect::internal {

const base::Error ErrStreamNameTooLong = base::Error::Sentinel("dialect: notification stream name too long");

namespace {

// Opening the listening connection and running LISTEN.
constexpr auto kListenBudget = std::chrono::seconds(10);
// Sending one notification.
constexpr auto kNotifyBudget = std::chrono::seconds(5);
// Between attempts to listen again after the connection broke; read when a
// scope is made, changed only by tests.
std::atomic<Clock::rep> relisten_pause{std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()};
// The server refuses payloads of this many bytes or more.
constexpr std::size_t kMaxPayload = 8000;

class pgScope;

class pgNotifier final : public Notifier {
 public:
  pgNotifier(pgScope& scope, std::string stream) : scope_(scope), stream_(std::move(stream)) {}
  pgNotifier(const pgNotifier&) = delete;
  pgNotifier& operator=(const pgNotifier&) = delete;

  // Sends the notification; local waiters wake when this process's own
  // listening connection receives it, as do those of other processes.
  void Notify() override;

  // The signal is taken only once the scope listens, so a notification
  // committed after this returns reaches it.
  std::shared_ptr<base::Signal> Wait() override;

  // Releases the local waiters (called by the scope).
  void Wake() { wake_.Notify(); }

 private:
  pgScope& scope_;
  const std::string stream_;
  inProcessNotifier wake_;
};

class pgScope final : public TenantScope {
 public:
  pgScope(std::shared_ptr<const dialect::Dialect> dialect, std::unique_ptr<Database> db, PgSettings settings,
          std::string channel, std::string tenant_id)
      : dialect_(std::move(dialect)),
        db_(std::move(db)),
        settings_(std::move(settings)),
        channel_(std::move(channel)),
        tenant_id_(std::move(tenant_id)),
        relisten_pause_(relisten_pause.load()) {}

  pgScope(const pgScope&) = delete;
  pgScope& operator=(const pgScope&) = delete;

  ~pgScope() override {
    try {
      Close();
    } catch (...) {
      base::Log("dialect: close tenant {}: {}", tenant_id_, base::FromCurrentException().what());
    }
  }

  // Listens on the tenant's channel and starts the receiving thread, unless
  // that happened already or the scope is closing. Throws the failure to
  // listen (a later call tries again), or base::ErrCanceled when Close cut
  // the attempt short.
  void EnsureListening() {
    if (listening_.load(std::memory_order_acquire)) return;
    // Held while connecting: callers that come meanwhile want the same
    // connection, and wait for it rather than open more.
    std::lock_guard lock(start_mu_);
    if (listening_.load(std::memory_order_relaxed) || cancel_.Cancelled()) return;
    std::unique_ptr<PgSession> conn = listen();
    receiver_ = std::thread([this, c = std::move(conn)]() mutable { receive(std::move(c)); });
    listening_.store(true, std::memory_order_release);
  }

  void Close() override {
    close_.Run(
        [this] {
          // Ends a first listen in progress, and the receiver's waits.
          cancel_.Cancel();
          // The receiver is the only user of the listening connection; it
          // ends before the pool goes so nothing it does can reach a closed
          // handle.
          std::lock_guard lock(start_mu_);
          if (receiver_.joinable()) receiver_.join();
          db_->Close();
        },
        [this] { wakeAll(); });
  }

  Database& DB() override { return *db_; }

  const dialect::Dialect& Dialect() const override { return *dialect_; }

  dialect::Notifier& Notifier(std::string_view stream) override {
    std::lock_guard lock(mu_);
    auto it = notifiers_.find(stream);
    if (it == notifiers_.end()) {
      it = notifiers_.emplace(std::string(stream), std::make_unique<pgNotifier>(*this, std::string(stream))).first;
    }
    return *it->second;
  }

  const std::string& TenantID() const override { return tenant_id_; }

  int FailedRelistens() const { return failed_relistens_.load(std::memory_order_acquire); }

  // Sends `stream` on the tenant's channel through the pool.
  void Send(const std::string& stream) {
    if (stream.size() >= kMaxPayload) throw ErrStreamNameTooLong;
    StatementBounds within(WaitBounds{Clock::now() + kNotifyBudget, cancel_.fd()});
    db_->Exec("SELECT pg_notify(?, ?)", {channel_, stream});
  }

 private:
  // A dedicated connection (outside the pool, no rewriting) listening on
  // the channel. Throws the connect or LISTEN failure, or the bounds' error.
  std::unique_ptr<PgSession> listen() {
    WaitBounds within{Clock::now() + kListenBudget, cancel_.fd()};
    std::unique_ptr<PgSession> conn = PgSession::Connect(settings_, within);
    // On failure the session's destructor closes the connection.
    conn->Run("LISTEN " + QuoteIdentifier(channel_), {}, within, 0, false);
    return conn;
  }

  // The receiving thread: wakes the notifier a payload names; after a
  // broken connection listens again every second and then wakes every
  // notifier, since notifications sent meanwhile were lost. Ends when the
  // scope is cancelled.
  void receive(std::unique_ptr<PgSession> conn) {
    try {
      while (conn != nullptr) {
        try {
          for (;;) {
            std::optional<std::vector<std::string>> payloads = conn->WaitNotifications(cancel_.fd());
            if (!payloads.has_value()) return;
            for (const std::string& p : *payloads) wakeStream(p);
          }
        } catch (const base::Error& e) {
          base::Log("dialect: tenant {}: listening connection lost, listening again: {}", tenant_id_, e.what());
        }
        conn.reset();
        conn = relisten();
        if (conn != nullptr) wakeAll();
      }
    } catch (...) {
      // Nothing above should escape; a thread must not end the process.
      base::Log("dialect: tenant {}: listener stopped: {}", tenant_id_, base::FromCurrentException().what());
    }
  }

  // Tries to listen every second until it works (the connection) or the
  // scope is cancelled (nullptr). Failed attempts 1, 2, 4, 8, ... are
  // logged, so an outage of hours leaves a dozen lines, not thousands.
  std::unique_ptr<PgSession> relisten() {
    for (std::uint64_t attempt = 1; SleepUnlessCancelled(cancel_.fd(), relisten_pause_); ++attempt) {
      try {
        return listen();
      } catch (const base::Error& e) {
        // An attempt that Close cut short did not fail: nobody waits for it.
        if (cancel_.Cancelled()) return nullptr;
        failed_relistens_.fetch_add(1, std::memory_order_acq_rel);
        if (std::has_single_bit(attempt)) {
          base::Log("dialect: tenant {}: listening again failed (attempt {}): {}", tenant_id_, attempt, e.what());
        }
      }
    }
    return nullptr;
  }

  void wakeStream(const std::string& stream) {
    std::lock_guard lock(mu_);
    // A payload no notifier of this scope is named after is someone else's.
    auto it = notifiers_.find(stream);
    if (it != notifiers_.end()) it->second->Wake();
  }

  // Wakes every notifier, holding the scope mutex (lock order: scope, then
  // notifier).
  void wakeAll() {
    std::lock_guard lock(mu_);
    for (auto& [name, n] : notifiers_) n->Wake();
  }

  const std::shared_ptr<const dialect::Dialect> dialect_;
  const std::unique_ptr<Database> db_;
  const PgSettings settings_;  // the tenant's connection, for listening
  const std::string channel_;  // the tenant's schema name
  const std::string tenant_id_;
  const Clock::duration relisten_pause_;
  // Cancelled by Close: ends the receiver's waits and a listen under way.
  Canceller cancel_;
  // Set once the receiver runs; never cleared (Close cancels it instead).
  std::atomic<bool> listening_{false};
  // Taken by the first listen and by Close (after cancel_), before mu_.
  std::mutex start_mu_;
  // Started by EnsureListening, joined by Close.
  std::thread receiver_ VN_GUARDED_BY(start_mu_);
  // Attempts to listen again that failed, over the scope's life; written by
  // the receiver only.
  std::atomic<int> failed_relistens_{0};

  // Its lock is taken before mu_.
  CloseOnce close_;

  std::mutex mu_;
  // Never shrinks: a notifier lives as long as the scope.
  std::map<std::string, std::unique_ptr<pgNotifier>, std::less<>> notifiers_ VN_GUARDED_BY(mu_);
};

void pgNotifier::Notify() { scope_.Send(stream_); }

std::shared_ptr<base::Signal> pgNotifier::Wait() {
  scope_.EnsureListening();
  return wake_.Wait();
}

}  // namespace

int FailedRelistensForTest(const TenantScope& scope) {
  return dynamic_cast<const pgScope&>(scope).FailedRelistens();
}

Clock::duration SetRelistenPauseForTest(Clock::duration pause) {
  return Clock::duration(relisten_pause.exchange(pause.count()));
}

std::unique_ptr<TenantScope> newPGScope(std::shared_ptr<const Dialect> dialect, std::unique_ptr<Database> db,
                                        PgSettings settings, std::string channel, std::string tenant_id) {
  return std::make_unique<pgScope>(std::move(dialect), std::move(db), std::move(settings), std::move(channel),
                                   std::move(tenant_id));
}

}  // namespace vn::dialect::internal
