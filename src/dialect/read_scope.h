// ReadScope: one read snapshot for the reads of one piece of work (a list
// across a team's projects, a page of the audit log) on one handle. While a
// ReadScope is open on a thread, every read that takes its executor from
// ReadScope::On runs on the scope's ReadTx: on one of the handle's reader
// connections, in one snapshot, beside the writes queued for the handle's
// own connection. Without a scope, ReadScope::On is the handle itself, so a
// read written this way is a plain read everywhere else.
//
//   {
//     dialect::ReadScope snapshot(db);               // takes a reader, as BeginRead
//     for (const std::string& p : projects) {
//       rows = dialect::ReadScope::On(db).Query("SELECT ... WHERE project = ?", {p});
//     }
//   }                                                // the reader goes back
//
// A ReadScope opened while the same thread has one open on the same handle
// joins it, so a read function may open a scope of its own and still share
// its caller's snapshot. The snapshot is what was committed when it began
// (its first read): open the scope after the writes its reads must see, and
// write nothing inside it that a later read of the scope must see. On a
// handle without readers a ReadScope does nothing: its reads stay plain
// reads on the handle's connection, which the scope never holds.
//
// Thread-safety: a ReadScope belongs to the thread that made it and ends
// there; scopes nest and end in reverse order. The Database must outlive
// every scope over it.
#pragma once

#include <optional>

#include "dialect/database.h"

namespace vn::dialect {

class ReadScope {
 public:
  // Takes a reader (waiting as Database::BeginRead does, and throwing what
  // it throws) unless this thread has a scope open on `db` already or `db`
  // has no readers.
  explicit ReadScope(Database& db);
  // Ends the read transaction this scope began, if any, and gives its reader
  // back. Never throws.
  ~ReadScope();

  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  // What a read on `db` from this thread runs on: the ReadTx of the
  // innermost scope open on `db`, or `db` itself when there is none. The
  // executor is valid until that scope ends.
  static Executor& On(Database& db);

 private:
  Database* const db_;
  // The transaction this scope began; empty when it joined an open scope or
  // the handle has no readers.
  std::optional<ReadTx> tx_;
  // The scope that was innermost on this thread before this one.
  ReadScope* const outer_;
};

}  // namespace vn::dialect
