// StatementContext: puts the statements this thread runs on a Database
// under a context, so a deadline or a cancellation stops a statement that is
// already running instead of waiting for it to finish.
//
//   base::Context ctx = base::Context::WithTimeout(r.Context(), 10s);
//   {
//     dialect::StatementContext under(ctx);
//     rows = db.Query(slow_sql, args);   // throws ErrDeadlineExceeded once ctx passes
//   }
//
// On SQLite a running statement is interrupted within a few thousand
// virtual-machine steps of the context ending, and the statement throws the
// context's error (base::ErrDeadlineExceeded or base::ErrCanceled). On
// PostgreSQL the statement's wait looks at the context every 50 ms; once it
// ended, the server is sent a cancel request for the statement, the
// connection is given up (its handle makes another) and the context's error
// is thrown. A caller with a deadline also sets it on the server (SET LOCAL
// statement_timeout inside a transaction), so the server stops on time even
// if the cancel request is lost.
//
// A statement under a context also stops waiting for a busy connection once
// the context ends (Database, "Waiting for a connection").
//
// ConnectionWaitContext bounds only those waits, leaving a statement that has
// its connection to run on: a request puts its own context there, so that a
// request whose client went away stops queueing for its store, while the
// write it already began is not cut short.
//
//   dialect::ConnectionWaitContext waits(r.Context());
//   handler(w, r);                               // a wait ends with the client
//   if (waits.GaveUp()) { /* some wait ended unserved: answer busy */ }
//
// It also keeps what the statements under it learnt of the database
// server: one that found the database unavailable (ErrUnavailable) marks
// the innermost ConnectionWaitContext of its thread, which then holds back
// the thread's log lines until it ends, since the outage itself is logged
// once when it starts and once when it ends.
//
//   if (waits.FoundUnavailable()) { /* answer 503 "database unavailable" */ }
//
// Thread-safety: each affects only the thread that made it; each nests (the
// previous context comes back at destruction). A StatementContext's context
// must outlive it; a ConnectionWaitContext keeps a handle of its own.
#pragma once

#include "base/context.h"
#include "base/log.h"

namespace vn::dialect {

class StatementContext {
 public:
  explicit StatementContext(const base::Context& ctx);
  ~StatementContext();
  StatementContext(const StatementContext&) = delete;
  StatementContext& operator=(const StatementContext&) = delete;

  // The context in force on this thread; null when none.
  static const base::Context* Current();

 private:
  const base::Context* previous_;
};

class ConnectionWaitContext {
 public:
  explicit ConnectionWaitContext(const base::Context& ctx);
  ~ConnectionWaitContext();
  ConnectionWaitContext(const ConnectionWaitContext&) = delete;
  ConnectionWaitContext& operator=(const ConnectionWaitContext&) = delete;

  // Whether a wait for a connection on this thread gave up (threw
  // ErrConnectionWait) while this object was the innermost one in force,
  // whichever context ended it.
  bool GaveUp() const { return gave_up_; }

  // The innermost object in force on this thread; null when none.
  static ConnectionWaitContext* Current();
  const base::Context& Context() const { return ctx_; }
  // Called by the waits that give up.
  void MarkGaveUp() { gave_up_ = true; }

  // Whether a statement on this thread found the database unavailable while
  // this object was the innermost one in force.
  bool FoundUnavailable() const { return unavailable_; }
  // Called by the dialect when it throws UnavailableError; from then on the
  // thread's log lines are held back until this object ends.
  void MarkUnavailable() {
    unavailable_ = true;
    mute_.Mute();
  }

 private:
  const base::Context ctx_;  // a handle of its own: callers may pass a temporary
  ConnectionWaitContext* previous_;
  base::ThreadLogMute mute_;
  bool gave_up_ = false;
  bool unavailable_ = false;
};

}  // namespace vn::dialect
