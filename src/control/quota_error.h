// QuotaError: a refusal at a control-plane cap or a closed plan kind. Its
// text is "control: " + message and it unwraps to ErrQuotaExceeded; the HTTP
// layer answers it 429 with the limit and the message joined by ": ".
//
//   throw QuotaError("max_pending_invites", "a tenant may hold at most 100 pending invites and 100 exist");
//
// Thread-safety: immutable.
#pragma once

#include <string>

#include "base/error.h"

namespace vn::control {

// "control: quota exceeded".
extern const base::Error ErrQuotaExceeded;
// "control: not found".
extern const base::Error ErrNotFound;

class QuotaError : public base::Error {
 public:
  QuotaError(std::string limit, std::string message);
  const std::string& Limit() const { return limit_; }
  const std::string& Message() const { return message_; }
  VN_ERROR_CLONE(QuotaError)

 private:
  std::string limit_;
  std::string message_;
};

}  // namespace vn::control
