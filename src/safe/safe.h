// Safe execution for background work: Do runs a function and turns an
// exception that escapes it (a "panic": a failure the function's own code
// did not expect and did not handle) into one logged, counted and typed
// error, so a loop or a tenant's pass survives it.
//
//   try {
//     vn::safe::Do("escalation", [&] { RunEscalation(ctx, now); });
//   } catch (const vn::safe::RecoveredPanicError& e) {
//     // already logged and counted; go on with the next run
//   }
//
// Ordinary failures of a step are base::Errors that the step's caller
// catches and logs itself; anything that still escapes to Do is treated as
// a fault of the code that threw it.
//
// Thread-safety: Do and Recovered may be called from any thread; the count
// is one process-wide atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::safe {

// "safe: recovered panic in <label>": what Do throws after recovering.
class RecoveredPanicError : public base::Error {
 public:
  explicit RecoveredPanicError(std::string label);
  // The label Do was given (a loop's label or a tenant ID).
  const std::string& Label() const noexcept { return label_; }
  VN_ERROR_CLONE(RecoveredPanicError)

 private:
  std::string label_;
};

// Runs `fn` on the calling thread. When an exception escapes it: adds one to
// the process-wide count, logs "panic recovered in <label>: <text> (<type>)"
// (the exception's text and its dynamic type), and throws
// RecoveredPanicError. A RecoveredPanicError escaping `fn` (a nested Do
// already recovered and counted it) passes through unchanged and is not
// counted again. Returns normally when `fn` does.
void Do(std::string_view label, const std::function<void()>& fn);

// How many panics Do has recovered since the process started.
std::int64_t Recovered();

}  // namespace vn::safe
