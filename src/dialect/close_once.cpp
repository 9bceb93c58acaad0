/*
 * Runs `close` only on the first call, then `always` even if it threw; that exception is rethrown
 * to every later caller.
 */
#include "dialect/dialect_internal.h"

namespace vn::dialect::internal {

void CloseOnce::Run(const std::function<void()>& close, const std::function<void()>& always) {
  std::lock_guard lock(mu_);
  if (!done_) {
    done_ = true;
    try {
      close();
    } catch (...) {
      error_ = std::current_exception();
    }
    always();
  }
  if (error_) std::rethrow_exception(error_);
}

}  // namespace vn::dialect::internal
