/*
 * Defines the store quota sentinel and builds each QuotaError under module "store" with it as
 * kind.
 */
#include "store/quota_error.h"

#include <utility>

namespace vn::store {

const base::Error ErrQuotaExceeded = base::Error::Sentinel("store: storage quota exceeded");

QuotaError::QuotaError(std::string limit, std::string message)
    : base::QuotaError("store", ErrQuotaExceeded, std::move(limit), std::move(message)) {}

}  // namespace vn::store
