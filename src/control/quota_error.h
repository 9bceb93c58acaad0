// QuotaError: a refusal at a control-plane cap or a closed plan kind. Its
// text is "control: " + message and it unwraps to ErrQuotaExceeded; the HTTP
// layer answers it 429 with the limit and the message joined by ": ", as it
// answers a store's (both are a base::QuotaError).
//
//   throw QuotaError("max_pending_invites", "a tenant may hold at most 100 pending invites and 100 exist");
//
// Thread-safety: immutable.
#pragma once

#include <string>

#include "base/error.h"
#include "base/quota_error.h"

namespace vn::control {

// "control: quota exceeded".
extern const base::Error ErrQuotaExceeded;
// "control: not found".
extern const base::Error ErrNotFound;

class QuotaError : public base::QuotaError {
 public:
  // `limit` is the limit's name ("max_api_keys"); `message` the sentence
  // without the "control: " prefix.
  QuotaError(std::string limit, std::string message);
  VN_ERROR_CLONE(QuotaError)
};

}  // namespace vn::control
