/*
 * Joins scope and message into the error's text, and keeps the limit and the message apart.
 */
#include "base/quota_error.h"

#include <utility>

namespace vn::base {

// Bases are built before members, so `message` is read for the text before it is moved into
// message_.
QuotaError::QuotaError(std::string_view scope, const Error& kind, std::string limit, std::string message)
    : Error(std::string(scope) + ": " + message, kind.Clone()), limit_(std::move(limit)), message_(std::move(message)) {}

}  // namespace vn::base
