#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "base/text_find.h"
#include "base/unicode.h"
#include "dialect/database.h"
#include "dialect/driver_error.h"
#include "dialect/snapshot_test_hook.h"
#include "dialect/sqlite_checkpoint_internal.h"
#include "dialect/sqlite_wal_buffer_internal.h"
#include "dialect/statement_context.h"
#include "dialect/sqlite_conn_internal.h"

namespace vn::dialect::internal {

const base::Error ErrSqliteDSN = base::Error::Sentinel("dialect: invalid SQLite connection string");

namespace {

constexpr std::string_view kFilePrefix = "file:";
// Enough for every fixed statement of a store; statements built at run time
// (IN lists of varying length) cycle through the tail.
constexpr std::size_t kStatementCacheSize = 256;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %HH once; a '%' without two hex digits stays as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A pragma reaches SQL as text, so only "name(arg)" and "name=arg" made of
// plain words are accepted.
bool IsPlainPragma(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size() && IsWordChar(p[i])) ++i;
  if (i == 0 || i == p.size()) return false;
  bool paren = p[i] == '(';
  if (!paren && p[i] != '=') return false;
  std::size_t arg_start = ++i;
  while (i < p.size() && IsWordChar(p[i])) ++i;
  if (i == arg_start) return false;
  if (paren) return i + 1 == p.size() && p[i] == ')';
  return i == p.size();
}

// SQLite reads a filename that starts with "file:" as a URI (URI names are
// enabled in this build) and ":memory:" as an in-memory database; the path
// was decoded here already, so such a relative name is anchored with "./" to
// keep it a plain file.
std::string PlainFilename(const std::string& path) {
  if (path.starts_with(kFilePrefix) || path == ":memory:") return "./" + path;
  return path;
}

// Takes away every permission bit of the regular file `path` that `mode`
// does not grant; widens nothing. A missing file is left missing.
void narrowMode(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw base::OSError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return;
  const mode_t current = st.st_mode & 07777;
  if ((current & ~mode) == 0) return;
  if (::chmod(path.c_str(), current & mode) != 0) throw base::OSError("chmod", path, errno);
}

// Makes the database file exist with no permission beyond `mode` before
// SQLite opens it, whatever the process umask: SQLite itself would create it
// 0644 under the usual umask of 022, readable by every local user. SQLite
// gives the -wal, -shm and -journal files it creates later the main file's
// mode; ones left behind by an earlier run are narrowed here too.
void prepareDatabaseFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) {
    // Nothing was written, so there is nothing a failed close could lose.
    ::close(fd);
  } else if (errno != EEXIST) {
    // Not creatable here (missing directory, no permission, a directory in
    // the way): sqlite3_open_v2 meets the same obstacle and reports it as
    // the engine error callers expect.
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) narrowMode(path + suffix, mode);
}

DriverError ErrorOf(sqlite3* db, int rc) {
  // With extended result codes on, rc may be extended; its low byte is the
  // primary code.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return DriverError::Sqlite(msg, rc & 0xff, extended);
}

// Prepared statements of one connection, least recently used evicted first.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { Clear(); }

  sqlite3_stmt* Get(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  void Put(std::string_view sql, sqlite3_stmt* stmt) {
    lru_.emplace_front(std::string(sql), stmt);
    // The key views the list's own copy, which lives as long as the entry.
    index_[lru_.front().first] = lru_.begin();
    if (lru_.size() > kStatementCacheSize) {
      sqlite3_finalize(lru_.back().second);
      index_.erase(std::string_view(lru_.back().first));
      lru_.pop_back();
    }
  }

  std::size_t size() const { return lru_.size(); }

  void Clear() {
    for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
    lru_.clear();
    index_.clear();
  }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Entry = std::pair<std::string, sqlite3_stmt*>;
  std::list<Entry> lru_;
  // Looked up by the caller's text without copying it.
  std::unordered_map<std::string_view, std::list<Entry>::iterator, StringHash, std::equal_to<>> index_;
};

// Resets a statement and drops its bindings on every path out, so a cached
// statement is clean for its next use and borrowed argument memory is
// released before the arguments go away.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;
  ~StatementReset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_;
};

// While a statement runs under a context (StatementContext), SQLite asks
// every few thousand virtual-machine steps whether the context has ended and
// stops the statement when it has: a search past its deadline gives the
// connection back within milliseconds, whatever it was scanning. The
// handler is set per statement and cleared after it, since the connection
// serves other callers' statements next.
class ContextInterrupt {
 public:
  ContextInterrupt(sqlite3* db, const base::Context* ctx) : db_(db), ctx_(ctx) {
    if (ctx_ == nullptr) return;
    sqlite3_progress_handler(
        db_, 1000, [](void* c) -> int { return static_cast<const base::Context*>(c)->Done() ? 1 : 0; },
        const_cast<base::Context*>(ctx_));
  }
  ~ContextInterrupt() {
    if (ctx_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  ContextInterrupt(const ContextInterrupt&) = delete;
  ContextInterrupt& operator=(const ContextInterrupt&) = delete;

  // Throws the context's error when it is what stopped the statement.
  void ThrowIfEnded() const {
    if (ctx_ == nullptr) return;
    if (std::optional<base::Error> err = ctx_->Err()) throw *err;
  }

 private:
  sqlite3* db_;
  const base::Context* ctx_;
};

// vn_contains(text, word): 1 when `text`, lower-cased with full Unicode
// case mapping, holds `word` (already lower-cased by the caller the same
// way), else 0. SQLite's own LOWER folds ASCII letters only, so a word with
// a non-ASCII capital would never match the text it was copied from. The
// search runs in time linear in the text whatever the word, and the word's
// prepared form is kept with the statement for as long as it stays bound,
// so a scan prepares it once, not once per row.
void vnContains(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    return sqlite3_result_null(ctx);
  }
  const auto* h = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::size_t hn = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  if (h == nullptr) return sqlite3_result_null(ctx);
  auto* kept = static_cast<base::FoldedFinder*>(sqlite3_get_auxdata(ctx, 1));
  std::unique_ptr<base::FoldedFinder> made;
  if (kept == nullptr) {
    const auto* w = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const std::size_t wn = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    if (w == nullptr) return sqlite3_result_null(ctx);
    made = std::make_unique<base::FoldedFinder>(std::string(w, wn));
  }
  thread_local std::string scratch;
  const base::FoldedFinder& find = kept != nullptr ? *kept : *made;
  sqlite3_result_int(ctx, find.FoundIn(std::string_view(h, hn), scratch) ? 1 : 0);
  // Handed over last: SQLite may free it at once when it cannot keep it.
  if (made) {
    sqlite3_set_auxdata(ctx, 1, made.release(), [](void* p) { delete static_cast<base::FoldedFinder*>(p); });
  }
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;
  // Reached without Close only when the connection never served (a pragma
  // failed while connecting); that error is the one thrown.
  ~SqliteConn() override {
    if (db_ != nullptr) {
      if (checkpoint_ != nullptr) checkpoint_->Close();
      cache_.Clear();
      int rc = sqlite3_close(db_);
      if (rc != SQLITE_OK) base::Log("dialect: close sqlite connection: {}", sqlite3_errstr(rc));
    }
  }

  ExecResult Exec(std::string_view sql, std::span<const Value> args) override {
    return Run(sql, args, nullptr, 0);
  }

  Rows Query(std::string_view sql, std::span<const Value> args, std::size_t max_rows) override {
    Rows rows;
    Run(sql, args, &rows, max_rows);
    return rows;
  }

  void Begin() override { Run("BEGIN", {}, nullptr, 0); }

  void Commit() override {
    try {
      Run("COMMIT", {}, nullptr, 0);
    } catch (const base::Error&) {
      // A failed COMMIT (busy, I/O) can leave the transaction open; end it
      // so the connection goes back clean. The COMMIT error is the one the
      // caller needs, so a failed ROLLBACK is only logged.
      if (sqlite3_get_autocommit(db_) == 0) {
        try {
          Run("ROLLBACK", {}, nullptr, 0);
        } catch (const base::Error& e) {
          base::Log("dialect: roll back after failed commit: {}", e.what());
        }
      }
      throw;
    }
  }

  void Rollback() override {
    // SQLite itself rolls back on some errors (full disk, I/O); a ROLLBACK
    // then would only fail with "no transaction is active".
    if (sqlite3_get_autocommit(db_) != 0) return;
    Run("ROLLBACK", {}, nullptr, 0);
  }

  bool Broken() const override { return false; }

  // Moves this connection's checkpoints off its committing thread.
  void CheckpointInBackground(const std::string& filename) {
    checkpoint_ = std::make_shared<WalCheckpoint>(filename);
    checkpoint_->Attach(db_);
  }

  void ReleaseMemory() override {
    cache_.Clear();
    // Frees every cached page no statement holds; with the statements
    // finalized, that is all of them.
    int rc = sqlite3_db_release_memory(db_);
    if (rc != SQLITE_OK) throw ErrorOf(db_, rc);
  }

  CacheUse Cached() const override {
    CacheUse out;
    out.statements = cache_.size();
    for (int op : {SQLITE_DBSTATUS_CACHE_USED, SQLITE_DBSTATUS_STMT_USED}) {
      int current = 0;
      int highwater = 0;
      if (sqlite3_db_status(db_, op, &current, &highwater, 0) == SQLITE_OK) out.bytes += current;
    }
    return out;
  }

  void Close() override {
    // First, so this is the file's last connection: closing it checkpoints
    // whatever the WAL still holds and removes the WAL.
    if (checkpoint_ != nullptr) checkpoint_->Close();
    cache_.Clear();
    sqlite3* db = std::exchange(db_, nullptr);
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) throw ErrorOf(nullptr, rc);
  }

 private:
  // Runs every statement in `sql`; placeholders take `args` in order. When
  // `out` is set it receives the rows (at most `max_rows`, 0: all) of the
  // last statement that has result columns.
  ExecResult Run(std::string_view sql, std::span<const Value> args, Rows* out, std::size_t max_rows) {
    if (sqlite3_stmt* cached = cache_.Get(sql)) {
      CheckArgCount(cached, args.size(), true);
      return Step(cached, args, out, max_rows);
    }
    ExecResult result;
    std::size_t used = 0;
    const char* pos = sql.data();
    const char* end = sql.data() + sql.size();
    bool first = true;
    while (pos < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, pos, static_cast<int>(end - pos), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
      if (rc != SQLITE_OK) throw ErrorOf(db_, rc);
      if (stmt == nullptr) break;  // only blanks or comments remain
      bool single = first && OnlyBlanks(tail, end);
      first = false;
      pos = tail;
      if (single) {
        // Checked before caching so a wrong call does not evict a good entry.
        try {
          CheckArgCount(stmt, args.size(), true);
        } catch (...) {
          sqlite3_finalize(stmt);
          throw;
        }
        cache_.Put(sql, stmt);
        return Step(stmt, args, out, max_rows);
      }
      // A script: not cached, each statement takes its share of the args.
      struct Finalize {
        sqlite3_stmt* s;
        ~Finalize() { sqlite3_finalize(s); }
      } finalize{stmt};
      auto take = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
      CheckArgCount(stmt, args.size() - used, false);
      result = Step(stmt, args.subspan(used, take), out, max_rows);
      used += take;
    }
    if (used != args.size()) {
      throw base::Wrapf(ErrArgumentCount, "{} placeholders, {} arguments", used, args.size());
    }
    return result;
  }

  // Throws ErrArgumentCount unless the statement has exactly `given`
  // placeholders (a statement alone) or at most `given` (one statement of a
  // script, which takes its share of the arguments).
  static void CheckArgCount(sqlite3_stmt* stmt, std::size_t given, bool exact) {
    auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
    if (exact ? wanted != given : wanted > given) {
      throw base::Wrapf(ErrArgumentCount, "{} placeholders, {} arguments", wanted, given);
    }
  }

  static bool OnlyBlanks(const char* p, const char* end) {
    for (; p < end; ++p) {
      if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
    }
    return true;
  }

  void Bind(sqlite3_stmt* stmt, int index, const Value& v) {
    int rc = SQLITE_OK;
    // SQLITE_STATIC: the bindings are cleared before the arguments go away
    // (StatementReset), so SQLite need not copy them.
    switch (v.type()) {
      case Value::Type::kNull:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case Value::Type::kInt:
        rc = sqlite3_bind_int64(stmt, index, v.int_value());
        break;
      case Value::Type::kDouble:
        rc = sqlite3_bind_double(stmt, index, v.double_value());
        break;
      case Value::Type::kText:
        rc = sqlite3_bind_text64(stmt, index, v.text_value().data(), v.text_value().size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
      case Value::Type::kBlob:
        if (v.blob_value().empty()) {
          rc = sqlite3_bind_zeroblob(stmt, index, 0);
        } else {
          rc = sqlite3_bind_blob64(stmt, index, v.blob_value().data(), v.blob_value().size(), SQLITE_STATIC);
        }
        break;
    }
    if (rc != SQLITE_OK) throw ErrorOf(db_, rc);
  }

  static Value Column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        int n = sqlite3_column_bytes(stmt, i);
        return Value(std::string(text != nullptr ? text : "", static_cast<std::size_t>(n)));
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        int n = sqlite3_column_bytes(stmt, i);
        return Value(data != nullptr ? Bytes(data, data + n) : Bytes());
      }
      default:
        return Value();
    }
  }

  // Binds `args` (count already checked), steps to the end and collects
  // rows into `out` when the statement has result columns. With `max_rows`
  // set it stops once that many rows are read: SQLite makes every change of
  // a statement, RETURNING included, during its first step.
  ExecResult Step(sqlite3_stmt* stmt, std::span<const Value> args, Rows* out, std::size_t max_rows) {
    StatementReset reset(stmt);
    ContextInterrupt interrupt(db_, StatementContext::Current());
    for (std::size_t i = 0; i < args.size(); ++i) Bind(stmt, static_cast<int>(i) + 1, args[i]);
    // The columns are read after the first step: a cached statement is
    // prepared again there when the schema changed, and "SELECT *" may then
    // have more columns than before.
    int rc = sqlite3_step(stmt);
    int columns = sqlite3_column_count(stmt);
    bool collect = out != nullptr && columns > 0 && (rc == SQLITE_ROW || rc == SQLITE_DONE);
    if (collect) {
      std::vector<std::string> names;
      names.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
      *out = Rows(std::move(names));
    }
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
      if (!collect) continue;
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) values.push_back(Column(stmt, i));
      out->Append(std::move(values));
      if (max_rows != 0 && out->size() >= max_rows) {
        rc = SQLITE_DONE;
        break;
      }
    }
    if (rc == SQLITE_INTERRUPT) interrupt.ThrowIfEnded();
    if (rc != SQLITE_DONE) throw ErrorOf(db_, rc);
    ExecResult result;
    // A read-only statement changes nothing; sqlite3_changes would still
    // report the previous write.
    if (sqlite3_stmt_readonly(stmt) == 0) result.rows_affected = sqlite3_changes64(db_);
    result.last_insert_id = sqlite3_last_insert_rowid(db_);
    return result;
  }

  sqlite3* db_;
  StatementCache cache_;
  // Null until CheckpointInBackground; closed before db_.
  std::shared_ptr<WalCheckpoint> checkpoint_;
};

// Process-wide settings, which SQLite takes only before its first open.
//  - A savepoint keeps the pages it changes in a statement journal, which
//    SQLite writes to a temporary file past 64 KiB; ingest keeps a savepoint
//    per event of a batch, so each event's pages would be written to disk
//    once more. Up to 8 MiB a journal stays in memory, which holds any one
//    event; a statement changing more than that still spills.
//  - SQLite's memory statistics take one process-wide mutex on every
//    allocation and free. Stores of different tenants write side by side on
//    their own connections, and that one mutex serialized them (most of the
//    server's CPU went to waiting on it at eight tenants). Nothing here
//    reads the statistics or sets a soft heap limit, which needs them.
void configureSqliteOnce() {
  static const bool configured = [] {
    // SQLITE_MISUSE: something opened a database first; the defaults stay.
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 8 << 20);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

class SqliteConnector final : public Connector {
 public:
  SqliteConnector(SqliteDSN dsn, mode_t file_mode) : dsn_(std::move(dsn)), file_mode_(file_mode) {}

  std::unique_ptr<Conn> Connect() override { return Open(false); }

  // Two readers: a search and a second long read (a tail, an export) side
  // by side, while the writer's connection stays free for ingest and acks.
  int Readers() const override { return 2; }

  // In WAL mode a reader reads its own snapshot and neither waits for the
  // writer nor holds it up. Readers leave checkpoints to the writer's
  // checkpointer.
  std::unique_ptr<Conn> ConnectReader() override { return Open(true); }

 private:
  std::unique_ptr<Conn> Open(bool reader) {
    const std::string filename = PlainFilename(dsn_.path);
    prepareDatabaseFile(filename, file_mode_);
    sqlite3* db = nullptr;
    // NOMUTEX: the owning Database already lets one thread at a time use
    // the connection, so SQLite's own per-call mutex would be pure cost.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    configureSqliteOnce();
    int rc = sqlite3_open_v2(filename.c_str(), &db, flags, WalBufferVfs());
    if (rc != SQLITE_OK) {
      DriverError err = ErrorOf(db, rc);
      sqlite3_close(db);
      throw err;
    }
    sqlite3_extended_result_codes(db, 1);
    rc = sqlite3_create_function_v2(db, "vn_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, vnContains, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      DriverError err = ErrorOf(db, rc);
      sqlite3_close(db);
      throw err;
    }
    auto conn = std::make_unique<SqliteConn>(db);
    for (const std::string& pragma : dsn_.pragmas) conn->Exec("PRAGMA " + pragma, {});
    // A commit is acknowledged to clients as stored: every commit reaches
    // the disk, whatever default this SQLite build carries.
    conn->Exec("PRAGMA synchronous = FULL", {});
    if (reader) {
      conn->Exec("PRAGMA query_only = ON", {});
    } else {
      conn->CheckpointInBackground(filename);
    }
    return conn;
  }

  SqliteDSN dsn_;
  const mode_t file_mode_;
};

}  // namespace

SqliteDSN ParseSqliteDSN(std::string_view dsn) {
  if (!dsn.starts_with(kFilePrefix)) throw base::Wrap(ErrSqliteDSN, "missing file: prefix");
  dsn.remove_prefix(kFilePrefix.size());
  if (auto hash = dsn.find('#'); hash != std::string_view::npos) dsn = dsn.substr(0, hash);
  std::string_view query;
  if (auto q = dsn.find('?'); q != std::string_view::npos) {
    query = dsn.substr(q + 1);
    dsn = dsn.substr(0, q);
  }
  SqliteDSN out;
  out.path = PercentDecode(dsn);
  if (out.path.empty()) throw base::Wrap(ErrSqliteDSN, "empty path");
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (PercentDecode(pair.substr(0, eq)) != "_pragma") continue;
    std::string value = PercentDecode(pair.substr(eq + 1));
    if (!IsPlainPragma(value)) throw base::Wrap(ErrSqliteDSN, "unsupported pragma");
    out.pragmas.push_back(std::move(value));
  }
  return out;
}

std::unique_ptr<Connector> NewSqliteConnector(std::string_view dsn, mode_t file_mode) {
  return std::make_unique<SqliteConnector>(ParseSqliteDSN(dsn), file_mode);
}

namespace {

std::mutex snapshot_hook_mu;
SnapshotCheckHook snapshot_hook VN_GUARDED_BY(snapshot_hook_mu);

// What the progress handler of one copy asks.
struct CopyCheck {
  const base::Context& ctx;
  const std::string& dest;
  SnapshotCheckHook hook;
};

}  // namespace

void VacuumFileInto(const std::string& path, const std::string& dest, const base::Context& ctx) {
  // A context already done copies nothing: a small database could otherwise
  // be copied whole before the first check below.
  if (std::optional<base::Error> err = ctx.Err()) throw *err;
  CopyCheck check{ctx, dest, {}};
  {
    std::lock_guard lock(snapshot_hook_mu);
    check.hook = snapshot_hook;
  }
  sqlite3* db = nullptr;
  configureSqliteOnce();
  int rc = sqlite3_open_v2(PlainFilename(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  struct Close {
    sqlite3* db;
    ~Close() {
      // Only read: a failed close loses nothing.
      sqlite3_close_v2(db);
    }
  } close{db};
  if (rc != SQLITE_OK) throw ErrorOf(db, rc);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kSqliteBusyTimeoutMs);
  // Asked every few thousand virtual-machine steps, so a shutdown stops a
  // copy of any size within milliseconds.
  sqlite3_progress_handler(
      db, 4096,
      [](void* c) -> int {
        auto* check = static_cast<CopyCheck*>(c);
        if (check->hook) check->hook(check->dest, check->ctx);
        return check->ctx.Done() ? 1 : 0;
      },
      &check);
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw ErrorOf(db, rc);
  sqlite3_bind_text64(stmt, 1, dest.data(), dest.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_INTERRUPT) {
    if (std::optional<base::Error> err = ctx.Err()) throw *err;
  }
  if (rc != SQLITE_DONE) throw ErrorOf(db, rc);
}

bool IsSqliteBusy(const base::Error& err) {
  const auto* d = err.As<DriverError>();
  return d != nullptr && d->engine() == DriverError::Engine::kSqlite && d->Code() == SQLITE_BUSY;
}

bool IsSqliteUniqueViolation(const base::Error& err) {
  // These two extended codes are exactly the failures SQLite reports as
  // "UNIQUE constraint failed".
  const auto* d = err.As<DriverError>();
  return d != nullptr && d->engine() == DriverError::Engine::kSqlite &&
         (d->ExtendedCode() == SQLITE_CONSTRAINT_UNIQUE || d->ExtendedCode() == SQLITE_CONSTRAINT_PRIMARYKEY);
}

}  // namespace vn::dialect::internal

namespace vn::dialect {

SnapshotCheckHook SetSnapshotCheckHookForTest(SnapshotCheckHook hook) {
  std::lock_guard lock(internal::snapshot_hook_mu);
  std::swap(internal::snapshot_hook, hook);
  return hook;
}

}  // namespace vn::dialect
