// Eventually: polls a condition that another thread makes true, with a
// deadline far beyond any healthy run, so a test waits for a state rather
// than sleeping and hoping it was reached.
//
//   ASSERT_TRUE(vn::testing::Eventually([&] { return db.WaitingForTest() == 1; }));
//
// Thread-safety: `pred` is called on the calling thread only; whatever it
// reads must be safe to read while the other thread writes it (atomics, or
// locked state).
#pragma once

#include <chrono>
#include <thread>

namespace vn::testing {

// Calls `pred` every `every` until it returns true (then true) or `limit`
// has passed (then false). The limit only ends a test that would otherwise
// hang; it is never what a test asserts. A wider `every` suits a `pred` that
// spends something per call, such as a rate-limited request.
template <class Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(30),
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vn::testing
