#include "dialect/read_scope.h"

namespace vn::dialect {
namespace {

// The innermost scope open on this thread, whatever its handle.
thread_local ReadScope* innermost = nullptr;

}  // namespace

ReadScope::ReadScope(Database& db) : db_(&db), outer_(innermost) {
  // A scope of the same handle further out already holds a snapshot: this
  // one reads in it. Otherwise a reader is taken before this scope becomes
  // the thread's, so a failed wait leaves the chain as it was.
  if (&On(db) == &db && db.ReaderLimit() > 0) tx_.emplace(db.BeginRead());
  innermost = this;
}

ReadScope::~ReadScope() {
  innermost = outer_;
  // Destroying the ReadTx ends its read-only transaction and returns the
  // reader; it reports any failure itself and never throws.
  tx_.reset();
}

Executor& ReadScope::On(Database& db) {
  for (ReadScope* s = innermost; s != nullptr; s = s->outer_) {
    if (s->db_ == &db && s->tx_) return *s->tx_;
  }
  return db;
}

}  // namespace vn::dialect
