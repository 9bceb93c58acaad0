/*
 * Defines the control plane's quota-exceeded and not-found sentinels, and builds QuotaError as a
 * base::QuotaError tagged "control" that unwraps to ErrQuotaExceeded.
 */
#include "control/quota_error.h"

#include <utility>

namespace vn::control {

const base::Error ErrQuotaExceeded = base::Error::Sentinel("control: quota exceeded");
const base::Error ErrNotFound = base::Error::Sentinel("control: not found");

QuotaError::QuotaError(std::string limit, std::string message)
    : base::QuotaError("control", ErrQuotaExceeded, std::move(limit), std::move(message)) {}

}  // namespace vn::control
