// The pool's PostgreSQL connection: a server session whose statements have
// their `?` placeholders rewritten on the way, bounded by the calling
// thread's StatementBounds.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/log.h"
#include "dialect/conn_internal.h"
#include "dialect/database.h"
#include "dialect/dialect_internal.h"
#include "dialect/postgres_internal.h"

namespace vn::dialect::internal {

const base::Error ErrCommitRolledBack = base::Error::Sentinel("dialect: commit unexpectedly resulted in rollback");

namespace {

// A session for `settings`, set up for reads only when `read_only`. A
// failure to connect, other than the caller's own cancellation, means the
// server cannot be reached now: it is thrown as UnavailableError.
std::unique_ptr<PgSession> connectSession(const PgSettings& settings, bool read_only) {
  std::unique_ptr<PgSession> session;
  try {
    session = PgSession::Connect(settings, StatementBounds::Current());
    if (read_only) session->Run("SET default_transaction_read_only = on", {}, StatementBounds::Current(), 0, false);
  } catch (const base::Error& e) {
    if (e.Is(base::ErrCanceled)) throw;
    throwUnavailable(e);
  }
  noteConnected();
  return session;
}

class postgresConn final : public Conn {
 public:
  postgresConn(std::shared_ptr<const PgSettings> settings, bool read_only)
      : settings_(std::move(settings)), read_only_(read_only), session_(connectSession(*settings_, read_only_)) {}
  postgresConn(const postgresConn&) = delete;
  postgresConn& operator=(const postgresConn&) = delete;

  ExecResult Exec(std::string_view sql, std::span<const Value> args) override {
    PgOutcome out = Run(sql, args, 0, false);
    // PostgreSQL has no last-insert rowid; callers use RETURNING.
    return ExecResult{out.rows_affected, 0};
  }

  Rows Query(std::string_view sql, std::span<const Value> args, std::size_t max_rows) override {
    return Run(sql, args, max_rows, true).rows;
  }

  void Begin() override { BeginAs("BEGIN"); }
  // One snapshot for every statement of a long read; a read-only
  // transaction at this level never fails to serialise.
  void BeginRead() override { BeginAs("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); }

  void Commit() override {
    try {
      // The server answers COMMIT of an aborted transaction with a
      // ROLLBACK tag and no error; the caller must still hear of it.
      if (Plain("COMMIT").command_tag == "ROLLBACK") throw ErrCommitRolledBack;
    } catch (const base::Error&) {
      if (!session_->Broken() && session_->InTransaction()) {
        try {
          Plain("ROLLBACK");
        } catch (const base::Error& e) {
          // The COMMIT error is the one the caller needs.
          base::Log("dialect: roll back after failed commit: {}", e.what());
        }
      }
      throw;
    }
  }

  void Rollback() override {
    // A lost connection took its transaction with it on the server side;
    // an idle one has nothing to roll back.
    if (Broken() || !session_->InTransaction()) return;
    Plain("ROLLBACK");
  }

  bool Broken() const override { return session_ == nullptr || session_->Broken(); }

  void ReleaseMemory() override {
    // The plans live in the server's session; dropping them frees the
    // server's memory, and this side's names with them.
    if (prepared_.empty() || session_->InTransaction()) return;
    session_->Run("DEALLOCATE ALL", {}, StatementBounds::Current(), 0, false);
    prepared_.clear();
    stale_ = false;
  }

  CacheUse Cached() const override { return CacheUse{prepared_.size(), 0}; }

  void Close() override { session_.reset(); }

 private:
  PgOutcome Plain(const char* sql) {
    return Guarded([&] { return session_->Run(sql, {}, StatementBounds::Current(), 0, false); });
  }

  // Runs `fn` on the session; a failure that came with the loss of the
  // connection is thrown as UnavailableError.
  template <class F>
  auto Guarded(F&& fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (const base::Error& e) {
      if (e.Is(ErrUnavailable) || !session_->LostWith(e)) throw;
      throwUnavailable(e);
    }
  }

  // A session the server ended while it sat idle between statements (a
  // restart, or its backend terminated) would fail the next statement
  // though nothing is wrong with it: it is replaced first. Only a session
  // that was sound and outside any transaction, so it held nothing the
  // caller relies on; one already broken (inside a transaction, or
  // abandoned) fails its statement, and its handle replaces it afterwards.
  void ReviveIfDiedIdle() {
    if (session_->Broken() || session_->InTransaction() || !session_->DiedWhileIdle()) return;
    Reconnect();
  }

  // Replaces the session with a new connection; what was prepared on the
  // old one went with it.
  void Reconnect() {
    session_.reset();
    prepared_.clear();
    stale_ = false;
    session_ = connectSession(*settings_, read_only_);
  }

  // Begins a transaction. BEGIN changes nothing, so when the connection
  // proves lost with it (the server ended the session just before), it is
  // tried once more on a new connection.
  void BeginAs(const char* sql) {
    ReviveIfDiedIdle();
    try {
      session_->Run(sql, {}, StatementBounds::Current(), 0, false);
      return;
    } catch (const base::Error& e) {
      if (!session_->LostWith(e)) throw;
    }
    Reconnect();
    Plain(sql);
  }

  PgOutcome Run(std::string_view sql, std::span<const Value> args, std::size_t max_rows, bool want_rows) {
    ReviveIfDiedIdle();
    return Guarded([&] { return RunOnSession(sql, args, max_rows, want_rows); });
  }

  PgOutcome RunOnSession(std::string_view sql, std::span<const Value> args, std::size_t max_rows, bool want_rows) {
    if (!args.empty() && Preparable(args)) {
      if (const Prepared* p = Named(sql, args.size())) {
        if (p->placeholders > 0 && p->placeholders != args.size()) {
          throw base::Wrapf(ErrArgumentCount, "{} placeholders, {} arguments", p->placeholders, args.size());
        }
        return session_->RunPrepared(p->name, args, StatementBounds::Current(), max_rows, want_rows);
      }
    }
    std::size_t placeholders = 0;
    std::string rewritten = rebind(sql, &placeholders);
    // A text with no `?` may carry $n written by hand; the server counts
    // those itself.
    if (placeholders > 0 && placeholders != args.size()) {
      throw base::Wrapf(ErrArgumentCount, "{} placeholders, {} arguments", placeholders, args.size());
    }
    // A schema change may change what a prepared statement answers; they
    // are made afresh once the change is over.
    if (args.empty() && ChangesSchema(sql)) stale_ = true;
    return session_->Run(rewritten, args, StatementBounds::Current(), max_rows, want_rows);
  }

  struct Prepared {
    std::string name;
    std::size_t placeholders = 0;  // the text's `?`; 0: $n written by hand, which the server counts
  };

  // Only parameters the server types itself (text form) are prepared: a
  // statement typed by its first use must not meet other types later.
  static bool Preparable(std::span<const Value> args) {
    return std::all_of(args.begin(), args.end(),
                       [](const Value& v) { return v.type() != Value::Type::kBlob; });
  }

  static bool ChangesSchema(std::string_view sql) {
    std::size_t i = sql.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos) return false;
    std::string head;
    for (; i < sql.size() && head.size() < 8 && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
      head.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    }
    return head == "CREATE" || head == "ALTER" || head == "DROP" || head == "SET" || head == "DISCARD";
  }

  // The named statement of `sql`, prepared now if need be; null when this
  // text is best sent unnamed (the cache is stale inside a transaction, or
  // full). Throws the preparation's error, as running the text would.
  const Prepared* Named(std::string_view sql, std::size_t args) {
    if (stale_ || prepared_.size() >= kMaxPrepared) {
      // DEALLOCATE is refused inside an aborted transaction; outside one it
      // always runs.
      if (session_->InTransaction()) return nullptr;
      session_->Run("DEALLOCATE ALL", {}, StatementBounds::Current(), 0, false);
      prepared_.clear();
      stale_ = false;
    }
    auto it = prepared_.find(sql);
    if (it != prepared_.end()) return &it->second;
    std::size_t placeholders = 0;
    std::string rewritten = rebind(sql, &placeholders);
    if (placeholders > 0 && placeholders != args) {
      throw base::Wrapf(ErrArgumentCount, "{} placeholders, {} arguments", placeholders, args);
    }
    Prepared p{fmt::format("vn_{}", ++next_name_), placeholders};
    session_->Prepare(p.name, rewritten, static_cast<int>(args), StatementBounds::Current());
    return &prepared_.emplace(std::string(sql), std::move(p)).first->second;
  }

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Statements prepared on this session, by their text as written.
  static constexpr std::size_t kMaxPrepared = 512;
  std::unordered_map<std::string, Prepared, StringHash, std::equal_to<>> prepared_;
  std::uint64_t next_name_ = 0;
  bool stale_ = false;  // a schema change ran since the statements were prepared

  const std::shared_ptr<const PgSettings> settings_;  // to connect again
  const bool read_only_;                              // a reader: every session refuses writes
  std::unique_ptr<PgSession> session_;
};

class postgresConnector final : public Connector {
 public:
  explicit postgresConnector(PgSettings settings)
      : settings_(std::make_shared<const PgSettings>(std::move(settings))) {}

  std::unique_ptr<Conn> Connect() override { return std::make_unique<postgresConn>(settings_, false); }

  // One reader beside the handle's connection, so a long read leaves that
  // one to ingest and acks. Each open tenant then holds up to three server
  // connections (with its listener); the open-tenant ceiling counts them.
  int Readers() const override { return 1; }

  std::unique_ptr<Conn> ConnectReader() override { return std::make_unique<postgresConn>(settings_, true); }

 private:
  const std::shared_ptr<const PgSettings> settings_;
};

}  // namespace

std::unique_ptr<Connector> NewPgConnector(PgSettings settings) {
  return std::make_unique<postgresConnector>(std::move(settings));
}

}  // namespace vn::dialect::internal
