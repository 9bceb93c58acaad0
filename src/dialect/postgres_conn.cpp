// The pool's PostgreSQL connection: a server session whose statements have
// their `?` placeholders rewritten on the way, bounded by the calling
// thread's StatementBounds.
#include <memory>
#include <string>

#include "base/log.h"
#include "dialect/conn_internal.h"
#include "dialect/database.h"
#include "dialect/dialect_internal.h"
#include "dialect/postgres_internal.h"

namespace vn::dialect::internal {

const base::Error ErrCommitRolledBack = base::Error::Sentinel("dialect: commit unexpectedly resulted in rollback");

namespace {

class postgresConn final : public Conn {
 public:
  explicit postgresConn(std::unique_ptr<PgSession> session) : session_(std::move(session)) {}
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

  void Begin() override { Plain("BEGIN"); }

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
    if (session_->Broken() || !session_->InTransaction()) return;
    Plain("ROLLBACK");
  }

  bool Broken() const override { return session_ == nullptr || session_->Broken(); }

  void Close() override { session_.reset(); }

 private:
  PgOutcome Plain(const char* sql) { return session_->Run(sql, {}, StatementBounds::Current(), 0, false); }

  PgOutcome Run(std::string_view sql, std::span<const Value> args, std::size_t max_rows, bool want_rows) {
    std::size_t placeholders = 0;
    std::string rewritten = rebind(sql, &placeholders);
    // A text with no `?` may carry $n written by hand; the server counts
    // those itself.
    if (placeholders > 0 && placeholders != args.size()) {
      throw base::Wrapf(ErrArgumentCount, "{} placeholders, {} arguments", placeholders, args.size());
    }
    return session_->Run(rewritten, args, StatementBounds::Current(), max_rows, want_rows);
  }

  std::unique_ptr<PgSession> session_;
};

class postgresConnector final : public Connector {
 public:
  explicit postgresConnector(PgSettings settings) : settings_(std::move(settings)) {}

  std::unique_ptr<Conn> Connect() override {
    return std::make_unique<postgresConn>(PgSession::Connect(settings_, StatementBounds::Current()));
  }

 private:
  const PgSettings settings_;
};

}  // namespace

std::unique_ptr<Connector> NewPgConnector(PgSettings settings) {
  return std::make_unique<postgresConnector>(std::move(settings));
}

}  // namespace vn::dialect::internal
