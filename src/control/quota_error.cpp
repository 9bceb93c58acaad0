#include "control/quota_error.h"

namespace vn::control {

const base::Error ErrQuotaExceeded = base::Error::Sentinel("control: quota exceeded");
const base::Error ErrNotFound = base::Error::Sentinel("control: not found");

QuotaError::QuotaError(std::string limit, std::string message)
    : base::Error("control: " + message, ErrQuotaExceeded.Clone()), limit_(std::move(limit)), message_(std::move(message)) {}

}  // namespace vn::control
