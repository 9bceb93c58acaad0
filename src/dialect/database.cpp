#include "dialect/database.h"

#include <utility>

#include "base/log.h"
#include "dialect/conn_internal.h"

namespace vn::dialect {

const base::Error ErrNoRows = base::Error::Sentinel("sql: no rows in result set");
const base::Error ErrTxDone = base::Error::Sentinel("sql: transaction has already been committed or rolled back");
const base::Error ErrDatabaseClosed = base::Error::Sentinel("sql: database is closed");
const base::Error ErrArgumentCount = base::Error::Sentinel("dialect: wrong number of statement arguments");

Row Executor::QueryRow(std::string_view sql, std::span<const Value> args) {
  Rows rows = DoQuery(sql, args);
  if (rows.empty()) throw ErrNoRows;
  return rows.front();
}

std::optional<Row> Executor::QueryOne(std::string_view sql, std::span<const Value> args) {
  Rows rows = DoQuery(sql, args);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

Database::Database(std::unique_ptr<internal::Connector> connector) : connector_(std::move(connector)) {}

Database::~Database() {
  try {
    Close();
  } catch (const base::Error& e) {
    base::Log("dialect: close database: {}", e.what());
  }
}

internal::Conn& Database::ConnLocked() {
  if (closed_) throw ErrDatabaseClosed;
  if (conn_ != nullptr && conn_->Broken()) {
    // A broken connection has nothing left to flush; its close error would
    // only repeat the failure the caller already saw.
    try {
      conn_->Close();
    } catch (const base::Error&) {
    }
    conn_.reset();
  }
  if (conn_ == nullptr) conn_ = connector_->Connect();
  return *conn_;
}

ExecResult Database::DoExec(std::string_view sql, std::span<const Value> args) {
  std::lock_guard lock(mu_);
  return ConnLocked().Exec(sql, args);
}

Rows Database::DoQuery(std::string_view sql, std::span<const Value> args) {
  std::lock_guard lock(mu_);
  return ConnLocked().Query(sql, args);
}

Tx Database::Begin() {
  std::unique_lock lock(mu_);
  internal::Conn& conn = ConnLocked();
  conn.Begin();
  return Tx(std::move(lock), &conn);
}

void Database::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  connector_.reset();
  if (conn_ == nullptr) return;
  std::unique_ptr<internal::Conn> conn = std::move(conn_);
  conn->Close();
}

Tx::Tx(std::unique_lock<std::mutex> lock, internal::Conn* conn) : lock_(std::move(lock)), conn_(conn) {}

Tx::Tx(Tx&& other) noexcept : lock_(std::move(other.lock_)), conn_(std::exchange(other.conn_, nullptr)) {}

Tx::~Tx() {
  if (conn_ == nullptr) return;
  try {
    Finish(false);
  } catch (const base::Error& e) {
    base::Log("dialect: roll back transaction: {}", e.what());
  }
}

internal::Conn& Tx::LiveConn() {
  if (conn_ == nullptr) throw ErrTxDone;
  return *conn_;
}

void Tx::Finish(bool commit) {
  internal::Conn& conn = LiveConn();
  conn_ = nullptr;
  // The lock is released on every path out, so a failed end never leaves
  // the handle stuck.
  std::unique_lock lock = std::move(lock_);
  if (commit) {
    conn.Commit();
  } else {
    conn.Rollback();
  }
}

void Tx::Commit() { Finish(true); }

void Tx::Rollback() { Finish(false); }

ExecResult Tx::DoExec(std::string_view sql, std::span<const Value> args) { return LiveConn().Exec(sql, args); }

Rows Tx::DoQuery(std::string_view sql, std::span<const Value> args) { return LiveConn().Query(sql, args); }

}  // namespace vn::dialect
