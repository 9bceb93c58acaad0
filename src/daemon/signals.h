// SignalCatcher: turns SIGINT and SIGTERM into the cancellation of a context
// for as long as it lives. Later signals are swallowed, so a second Ctrl-C
// during shutdown does not kill the process half way.
//
//   SignalCatcher signals;          // before any thread is started
//   base::WaitFor(signals.Context(), *stop);
//
// Construct it on the main thread before other threads exist: the signals
// are blocked in the constructing thread, and threads started later inherit
// that, so only the catcher's own thread receives them.
// Thread-safety: Context() may be read from any thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace vn::daemon {

class SignalCatcher {
 public:
  SignalCatcher();
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // Cancelled by the first SIGINT or SIGTERM.
  const base::Context& Context() const { return ctx_; }

 private:
  base::Context ctx_;
  sigset_t previous_mask_;
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
  pthread_t waiter_handle_{};
};

}  // namespace vn::daemon
