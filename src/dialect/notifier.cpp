#include <utility>

#include "dialect/dialect_internal.h"

namespace vn::dialect::internal {

void inProcessNotifier::Notify() {
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(mu_);
    fired = std::exchange(current_, base::Signal::Make());
  }
  // Closed outside the lock: Close runs the signal's callbacks, which must
  // be free to call Wait on this notifier again.
  fired->Close();
}

std::shared_ptr<base::Signal> inProcessNotifier::Wait() {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace vn::dialect::internal
