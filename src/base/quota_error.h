// QuotaError: a refusal at a named limit (a cap on stored objects, a plan's
// closed kind). It carries the limit's name and a sentence for the user, and
// unwraps to its module's quota sentinel, so callers test any refusal by kind
// and read the limit's name from whichever module refused:
//
//   try { ... } catch (const base::Error& e) {
//     if (const auto* q = e.As<base::QuotaError>()) Reply429(q->Limit() + ": " + q->Message());
//   }
//
// Modules throw their own subclass (store::QuotaError, control::QuotaError),
// which fixes the text's prefix and the sentinel; this type holds the rest.
//
// Thread-safety: immutable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::base {

class QuotaError : public Error {
 public:
  const std::string& Limit() const { return limit_; }
  const std::string& Message() const { return message_; }
  VN_ERROR_CLONE(QuotaError)

 protected:
  // The text is `scope` + ": " + `message` and the cause is `kind` (the
  // module's quota sentinel). `limit` is the limit's name
  // ("max_rules_per_project"); `message` the sentence without the prefix.
  QuotaError(std::string_view scope, const Error& kind, std::string limit, std::string message);

 private:
  std::string limit_;
  std::string message_;
};

}  // namespace vn::base
