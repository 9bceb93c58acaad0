#include "daemon/signals.h"

namespace vn::daemon {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalCatcher::SignalCatcher() : ctx_(base::Context::WithCancel(base::Context::Background())) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  waiter_ = std::thread([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The destructor wakes us with a SIGTERM of its own after setting
      // stopping_; every other signal cancels (or, once cancelled, is
      // swallowed).
      if (stopping_.load()) return;
      ctx_.Cancel();
    }
  });
  waiter_handle_ = waiter_.native_handle();
}

SignalCatcher::~SignalCatcher() {
  stopping_.store(true);
  pthread_kill(waiter_handle_, SIGTERM);
  waiter_.join();
  // Drop anything that arrived while shutting down, then restore the mask.
  sigset_t set = StopSignals();
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace vn::daemon
