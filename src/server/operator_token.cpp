/*
 * Checks the operator token's form, throwing base::Error for a missing "vno_" prefix, which is
 * checked first, or fewer than 32 characters.
 */
#include "server/operator_token.h"

#include "base/error.h"
#include "base/format.h"

namespace vn::server {

void ValidateOperatorToken(std::string_view token) {
  if (!token.starts_with(kOperatorTokenPrefix)) {
    throw base::Errorf("operator token must start with {}", base::Quote(kOperatorTokenPrefix));
  }
  if (token.size() < kOperatorTokenMinLength) {
    throw base::Errorf("operator token must be at least {} characters", kOperatorTokenMinLength);
  }
}

}  // namespace vn::server
