#include "store/quota_error.h"

#include <utility>

namespace vn::store {

const base::Error ErrQuotaExceeded = base::Error::Sentinel("store: storage quota exceeded");

QuotaError::QuotaError(std::string limit, std::string message)
    : base::Error("store: " + message, ErrQuotaExceeded.Clone()),
      limit_(std::move(limit)),
      message_(std::move(message)) {}

}  // namespace vn::store
