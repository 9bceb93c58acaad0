// QuotaError: a refusal at a store limit. Its text is "store: " followed by
// a sentence for the user, and it unwraps to ErrQuotaExceeded, so callers
// test any quota refusal by kind and still read the limit's name from it.
//
//   try { ... } catch (const base::Error& e) {
//     if (const auto* q = e.As<store::QuotaError>()) Reply429(q->Limit() + ": " + q->Message());
//     else if (e.Is(store::ErrQuotaExceeded)) ...   // a plan limit, no name
//   }
//
// Thread-safety: immutable.
#pragma once

#include <string>

#include "base/error.h"

namespace vn::store {

// "store: storage quota exceeded": every quota refusal is this kind; a plan
// limit refusal (alerts, log lines, projects) is this value itself.
extern const base::Error ErrQuotaExceeded;

class QuotaError : public base::Error {
 public:
  // `limit` is the limit's name ("max_rules_per_project"); `message` the
  // sentence without the "store: " prefix.
  QuotaError(std::string limit, std::string message);

  const std::string& Limit() const { return limit_; }
  const std::string& Message() const { return message_; }
  VN_ERROR_CLONE(QuotaError)

 private:
  std::string limit_;
  std::string message_;
};

}  // namespace vn::store
