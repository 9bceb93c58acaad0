// One PostgreSQL server session over libpq's asynchronous calls, so that
// every wait for the server can end at a deadline or a cancellation.
#include <errno.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/integer.h"
#include "dialect/driver_error.h"
#include "dialect/postgres_internal.h"
#include "dialect/statement_context.h"

namespace vn::dialect::internal {

const base::Error ErrConnectionAbandoned =
    base::Error::Sentinel("dialect: postgres connection abandoned by an interrupted statement");
const base::Error ErrCopyNotSupported = base::Error::Sentinel("dialect: COPY statements are not supported");

namespace {

// libpq treats a connect_timeout below 2 seconds as 2.
constexpr int kMinConnectTimeoutSeconds = 2;

// How often a statement's wait looks whether its StatementContext ended: a
// poll cannot be woken by a cancellation, and a client gone this much
// earlier costs the server no more than this much of the statement.
constexpr std::chrono::milliseconds kStatementContextCheck{50};

thread_local WaitBounds current_bounds;

enum class Ready { kYes, kDeadline, kCancelled };

// Waits until `sock` can be read (or written), `bounds` end, or the socket
// reports an error (then kYes: libpq finds the error itself).
Ready WaitSocket(int sock, bool for_write, const WaitBounds& bounds) {
  for (;;) {
    pollfd fds[2] = {{sock, static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {bounds.cancel_fd, POLLIN, 0}};
    nfds_t n = bounds.cancel_fd >= 0 ? 2 : 1;
    int timeout_ms = -1;
    if (bounds.deadline.has_value()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounds.deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
    }
    int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw base::OSError("poll", "", errno);
    }
    // Cancellation wins over readiness: a closing scope stops at once.
    if (n == 2 && fds[1].revents != 0) return Ready::kCancelled;
    if (fds[0].revents != 0) return Ready::kYes;
    if (bounds.deadline.has_value() && Clock::now() >= *bounds.deadline) return Ready::kDeadline;
  }
}

// The library's text on one line: its messages end in a newline and may
// continue on indented lines, which would split a log line.
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty() && out.back() != ' ') out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// The connection's last failure, as the library words it.
DriverError ConnError(PGconn* conn) {
  std::string msg = OneLine(conn != nullptr ? PQerrorMessage(conn) : "out of memory");
  if (msg.empty()) msg = "connection failed";
  return DriverError::Postgres(msg, "");
}

// A failed result: "SEVERITY: message (SQLSTATE code)" for a server error,
// the library's text for a client-side one.
DriverError ResultError(const PGresult* res, PGconn* conn) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string msg = OneLine(PQresultErrorMessage(res));
    if (msg.empty()) return ConnError(conn);
    return DriverError::Postgres(msg, code != nullptr ? code : "");
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  std::string msg = severity != nullptr ? std::string(severity) + ": " + primary : std::string(primary);
  if (code != nullptr) msg += std::string(" (SQLSTATE ") + code + ")";
  return DriverError::Postgres(msg, code != nullptr ? code : "");
}

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// Rows changed, for the statements that change rows; a SELECT's count of
// rows read is not a change.
std::int64_t RowsAffected(PGresult* res) {
  std::string_view tag = PQcmdStatus(res);
  if (!(tag.starts_with("INSERT ") || tag.starts_with("UPDATE ") || tag.starts_with("DELETE ") ||
        tag.starts_with("MERGE "))) {
    return 0;
  }
  std::string_view count = PQcmdTuples(res);
  return base::ParseInteger<std::int64_t>(count).value_or(0);
}

}  // namespace

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw base::OSError("eventfd", "", errno);
}

Canceller::~Canceller() { ::close(fd_); }

void Canceller::Cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // The counter only grows, so the descriptor stays readable for good; a
  // full counter cannot happen with one write.
  const std::uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

bool SleepUnlessCancelled(int cancel_fd, Clock::duration d) {
  const auto deadline = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd fd{cancel_fd, POLLIN, 0};
    int rc = ::poll(&fd, cancel_fd >= 0 ? 1 : 0, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
    if (rc < 0 && errno != EINTR) throw base::OSError("poll", "", errno);
    if (rc > 0) return false;
  }
}

StatementBounds::StatementBounds(WaitBounds bounds) : previous_(std::exchange(current_bounds, bounds)) {}

StatementBounds::~StatementBounds() { current_bounds = previous_; }

WaitBounds StatementBounds::Current() { return current_bounds; }

std::unique_ptr<PgSession> PgSession::Connect(const PgSettings& settings, const WaitBounds& bounds) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  WaitBounds within = bounds;
  for (const auto& [k, v] : settings.params) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
    if (k == "connect_timeout") {
      // libpq honours it only for blocking connects; this connect polls.
      int seconds = 0;
      std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (seconds > 0) {
        auto limit = Clock::now() + std::chrono::seconds(std::max(seconds, kMinConnectTimeoutSeconds));
        if (!within.deadline.has_value() || limit < *within.deadline) within.deadline = limit;
      }
    }
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (raw == nullptr) throw std::bad_alloc();
  std::unique_ptr<PgSession> session(new PgSession(raw));
  // Server notices (schema exists, skipping) would go to standard error;
  // only the one that says the server ends the session is kept.
  PQsetNoticeReceiver(raw, &PgSession::OnNotice, session.get());
  if (PQstatus(raw) == CONNECTION_BAD) throw ConnError(raw);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) throw ConnError(raw);
    if (state == PGRES_POLLING_ACTIVE) {
      // Work to do without waiting (older libraries only).
      state = PQconnectPoll(raw);
      continue;
    }
    // The socket may change between attempts at several hosts.
    int sock = PQsocket(raw);
    if (sock < 0) throw ConnError(raw);
    switch (WaitSocket(sock, state == PGRES_POLLING_WRITING, within)) {
      case Ready::kDeadline: throw base::ErrDeadlineExceeded;
      case Ready::kCancelled: throw base::ErrCanceled;
      case Ready::kYes: break;
    }
    state = PQconnectPoll(raw);
  }
  return session;
}

PgSession::~PgSession() { PQfinish(conn_); }

bool PgSession::Broken() const { return abandoned_ || ended_by_server_ || PQstatus(conn_) == CONNECTION_BAD; }

bool PgSession::InTransaction() const {
  PGTransactionStatusType s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

void PgSession::Abandon(bool cancelled) {
  // The server may still send this statement's results; nothing else can
  // run on the session, so it is dropped by its owner.
  abandoned_ = true;
  if (cancelled) throw base::ErrCanceled;
  throw base::ErrDeadlineExceeded;
}

bool PgSession::DiedWhileIdle() {
  if (Broken()) return true;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // An idle session that the server ended holds its last message (a FATAL
  // error, which the library hands to the notice receiver) and then the
  // end of the stream; a live one holds nothing, or a notice at most.
  for (int i = 0; i < 4; ++i) {
    const int sock = PQsocket(conn_);
    if (sock < 0) return true;
    pollfd fd{sock, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return false;
    // Reading alone does not parse: PQisBusy has the library handle what
    // came, which hands an error to the notice receiver.
    if (PQconsumeInput(conn_) == 0) return true;
    (void)PQisBusy(conn_);
    if (Broken()) return true;
  }
  return false;
}

void PgSession::OnNotice(void* arg, const PGresult* res) {
  // An error that arrives while no statement runs comes here as a notice:
  // a FATAL one is the server's last word before it closes the session.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) return;
  const std::string_view s(severity);
  if (s == "FATAL" || s == "PANIC") static_cast<PgSession*>(arg)->ended_by_server_ = true;
}

bool PgSession::LostWith(const base::Error& e) const {
  if (ended_by_server_ || PQstatus(conn_) == CONNECTION_BAD) return true;
  const auto* d = e.As<DriverError>();
  if (d == nullptr) return false;
  // Class 08 is a connection failure; 57P01 to 57P03 are the server
  // ending sessions: an administrator's termination, a shutdown, crash
  // recovery, or a server still starting.
  const std::string& code = d->SqlState();
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

void PgSession::AwaitReadable(int sock, const WaitBounds& bounds) {
  const base::Context* ctx = StatementContext::Current();
  for (;;) {
    WaitBounds slice = bounds;
    if (ctx != nullptr) {
      const auto check = Clock::now() + kStatementContextCheck;
      if (!slice.deadline.has_value() || check < *slice.deadline) slice.deadline = check;
    }
    switch (WaitSocket(sock, false, slice)) {
      case Ready::kYes: return;
      case Ready::kCancelled: Abandon(true);
      case Ready::kDeadline: break;
    }
    if (bounds.deadline.has_value() && Clock::now() >= *bounds.deadline) Abandon(false);
    if (ctx == nullptr) continue;
    std::optional<base::Error> ended = ctx->Err();
    if (!ended) continue;
    // Without a cancel request the server would run the statement on to
    // its own timeout, long after the caller stopped waiting for it.
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      char errbuf[256];
      // A failed cancel only leaves the statement to the server's timeout.
      (void)PQcancel(cancel, errbuf, sizeof errbuf);
      PQfreeCancel(cancel);
    }
    abandoned_ = true;
    throw *ended;
  }
}

PgOutcome PgSession::Run(std::string_view sql, std::span<const Value> args, const WaitBounds& bounds,
                         std::size_t max_rows, bool want_rows) {
  if (abandoned_) throw ErrConnectionAbandoned;
  const std::string text(sql);
  int sent = 0;
  if (args.empty()) {
    // The simple protocol runs a script of several statements.
    sent = PQsendQuery(conn_, text.c_str());
  } else {
    PgParams p(args);
    sent = PQsendQueryParams(conn_, text.c_str(), p.size(), p.types(), p.values(), p.lengths(), p.formats(), 0);
  }
  if (sent == 0) throw ConnError(conn_);
  return Collect(bounds, max_rows, want_rows);
}

void PgSession::Prepare(const std::string& name, const std::string& sql, int params, const WaitBounds& bounds) {
  if (abandoned_) throw ErrConnectionAbandoned;
  if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), params, nullptr) == 0) throw ConnError(conn_);
  Collect(bounds, 0, false);
}

PgOutcome PgSession::RunPrepared(const std::string& name, std::span<const Value> args, const WaitBounds& bounds,
                                 std::size_t max_rows, bool want_rows) {
  if (abandoned_) throw ErrConnectionAbandoned;
  PgParams p(args);
  if (PQsendQueryPrepared(conn_, name.c_str(), p.size(), p.values(), p.lengths(), p.formats(), 0) == 0) {
    throw ConnError(conn_);
  }
  return Collect(bounds, max_rows, want_rows);
}

PgOutcome PgSession::Collect(const WaitBounds& bounds, std::size_t max_rows, bool want_rows) {
  PgOutcome out;
  std::optional<DriverError> failure;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      int sock = PQsocket(conn_);
      if (sock < 0) throw ConnError(conn_);
      AwaitReadable(sock, bounds);
      if (PQconsumeInput(conn_) == 0) {
        // The connection failed mid-statement; what the server did with the
        // statement is unknown, so the session serves nothing more.
        abandoned_ = true;
        throw ConnError(conn_);
      }
    }
    ResultPtr res(PQgetResult(conn_));
    if (res == nullptr) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
        if (want_rows) out.rows = ReadPgRows(res.get(), max_rows);
        [[fallthrough]];
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        out.command_tag = PQcmdStatus(res.get());
        out.rows_affected = RowsAffected(res.get());
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The server now waits for (or sends) copy data, which this layer
        // never handles; the session cannot go back to statements.
        abandoned_ = true;
        throw ErrCopyNotSupported;
      default:
        // The first failure is the one to report; later results (none after
        // a server error in a script) are drained.
        if (!failure.has_value()) failure = ResultError(res.get(), conn_);
        break;
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  if (failure.has_value()) throw *failure;
  if (PQstatus(conn_) == CONNECTION_BAD) throw ConnError(conn_);
  return out;
}

std::optional<std::vector<std::string>> PgSession::WaitNotifications(int cancel_fd) {
  for (;;) {
    std::vector<std::string> payloads;
    while (PGnotify* n = PQnotifies(conn_)) {
      payloads.emplace_back(n->extra != nullptr ? n->extra : "");
      PQfreemem(n);
    }
    if (!payloads.empty()) return payloads;
    int sock = PQsocket(conn_);
    if (sock < 0 || PQstatus(conn_) == CONNECTION_BAD) throw ConnError(conn_);
    if (WaitSocket(sock, false, WaitBounds{std::nullopt, cancel_fd}) == Ready::kCancelled) return std::nullopt;
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) throw ConnError(conn_);
  }
}

}  // namespace vn::dialect::internal
