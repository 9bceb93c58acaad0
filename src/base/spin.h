// Brief spinning for locks whose holders usually let go within microseconds.
//
//   if (!base::SpinTryLock(mu, std::chrono::microseconds(50))) mu.lock();
//
// On a virtual machine, putting a thread to sleep on a futex and waking it
// again costs tens of microseconds, more than a short critical section: a
// busy lock then turns into a convoy where the lock stands free while the
// next waiter is still being scheduled. Spinning a little first lets a
// waiter take the lock the moment it is released.
#pragma once

#include <chrono>

namespace vn::base {

// One pause of a spin-wait loop: tells the CPU that this thread is waiting,
// so that it saves power and yields to its hyper-thread sibling.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Tries `lockable.try_lock()` repeatedly for about `budget`; true when it got
// the lock. The clock is read only every few attempts.
template <typename Lockable>
bool SpinTryLock(Lockable& lockable, std::chrono::nanoseconds budget) {
  auto until = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    CpuRelax();
    if (i % 16 != 0) continue;
    if (lockable.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace vn::base
