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
// Thread-safety: affects only the thread that made it; nests (the previous
// context comes back at destruction). The context must outlive the object.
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

}  // namespace vn::dialect
