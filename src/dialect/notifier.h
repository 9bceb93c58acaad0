// Notifier: a named wake-up signal of one tenant. Wait hands out a Signal
// that the next Notify closes; a waiter re-reads the state it waits on after
// waking, since one Notify may stand for many changes.
//
//   std::shared_ptr<base::Signal> s = scope.Notifier("alerts").Wait();
//   if (NothingNew()) base::WaitFor(request.Context(), *s);
//   ...
//   scope.Notifier("alerts").Notify();   // after the writer commits
//
// A Notify releases every waiter that took its Signal before it and none that
// took it after. On SQLite the signal stays in this process; on PostgreSQL it
// crosses processes through LISTEN/NOTIFY.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>

#include "base/signal.h"

namespace vn::dialect {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // Wakes the current waiters. In-process it never fails; on PostgreSQL it
  // throws the failure to send the notification.
  virtual void Notify() = 0;

  // The signal the next Notify closes. Never null. On PostgreSQL the first
  // Wait of a scope starts listening for its tenant (a connection, bounded
  // by 10 seconds) and throws the failure to; a later Wait tries again.
  [[nodiscard]] virtual std::shared_ptr<base::Signal> Wait() = 0;
};

}  // namespace vn::dialect
