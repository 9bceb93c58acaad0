// QuotaError: a refusal at a store limit. Its text is "store: " followed by
// a sentence for the user, and it unwraps to ErrQuotaExceeded, so callers
// test any quota refusal by kind and still read the limit's name from it
// (as a base::QuotaError, whichever module refused).
//
//   try { ... } catch (const base::Error& e) {
//     if (const auto* q = e.As<base::QuotaError>()) Reply429(q->Limit() + ": " + q->Message());
//     else if (e.Is(store::ErrQuotaExceeded)) ...   // a plan limit, no name
//   }
//
// Thread-safety: immutable.
#pragma once

#include <string>

#include "base/error.h"
#include "base/quota_error.h"

namespace vn::store {

// "store: storage quota exceeded": every quota refusal is this kind; a plan
// limit refusal (alerts, log lines, projects) is this value itself.
extern const base::Error ErrQuotaExceeded;

class QuotaError : public base::QuotaError {
 public:
  // `limit` is the limit's name ("max_rules_per_project"); `message` the
  // sentence without the "store: " prefix.
  QuotaError(std::string limit, std::string message);
  VN_ERROR_CLONE(QuotaError)
};

}  // namespace vn::store
