// ReadsBesideAWriter: whether a read runs while a write transaction holds a
// handle's own connection, for the tests of reads that belong on readers.
//
//   EXPECT_TRUE(vn::testing::ReadsBesideAWriter(db, [&] { got = st.ListSources("p"); }));
//
// The read runs on a thread of its own. The answer is decided by a
// condition, never by time: the read either ends, or shows up among the
// callers queued for the connection the write holds (then the transaction
// is rolled back to free it, and the answer is false). The transaction
// rolls back either way, so the data is as before.
//
// Thread-safety: call from the test's thread; `read` runs on another and
// must not touch what the caller touches until this returns.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "dialect/database.h"
#include "testing/eventually.h"

namespace vn::testing {

// `write` is the statement the transaction runs before the read starts,
// so the connection is held by a writer with a write under way; empty: the
// transaction only holds the connection. A failure `read` throws is thrown
// here after the transaction ended.
template <class Read>
bool ReadsBesideAWriter(dialect::Database& db, Read&& read, const std::string& write = "") {
  std::optional<dialect::Tx> tx(db.Begin());
  if (!write.empty()) tx->Exec(write);
  std::atomic<bool> done{false};
  std::exception_ptr failed;
  std::thread reader([&] {
    try {
      read();
    } catch (...) {
      failed = std::current_exception();
    }
    done.store(true);
  });
  const bool decided = Eventually([&] { return done.load() || db.WaitingForTest() > 0; });
  const bool beside = decided && done.load();
  tx.reset();
  reader.join();
  if (failed) std::rethrow_exception(failed);
  return beside;
}

}  // namespace vn::testing
