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
// PostgreSQL nothing changes here: the caller bounds its statements on the
// server (SET LOCAL statement_timeout inside a transaction), which cancels
// them there.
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
// Thread-safety: each affects only the thread that made it; each nests (the
// previous context comes back at destruction). A StatementContext's context
// must outlive it; a ConnectionWaitContext keeps a handle of its own.
#pragma once

#include "base/context.h"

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

 private:
  const base::Context ctx_;  // a handle of its own: callers may pass a temporary
  ConnectionWaitContext* previous_;
  bool gave_up_ = false;
};

}  // namespace vn::dialect
