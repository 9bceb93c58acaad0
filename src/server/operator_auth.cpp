// operatorAuth: the wrapper of the operator routes.
#include "base/crypto.h"
#include "http/request.h"
#include "httpx/params.h"
#include "server/operator_token.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {

bool ServerInternal::operatorTokenMatches(std::string_view token) const {
  if (operatorTokenHash_.empty()) return false;
  return base::ConstantTimeEqual(base::Sha256Hex(token), operatorTokenHash_);
}

http::Handler ServerInternal::operatorAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string> token = httpx::BearerToken(r);
    if (token && token->starts_with(kOperatorTokenPrefix) && operatorTokenMatches(*token)) {
      next(w, r);
      return;
    }
    // Every failed attempt, from any client, draws on one shared budget, so
    // guessing the token is slow for everyone together; the right token
    // never touches it.
    ratelimit::Wait charge = limits_.operatorFailLimit.RetryAfter("operator");
    if (!charge.allowed) {
      writeThrottled(w, charge.wait);
      return;
    }
    writeError(w, 401, "operator credential required");
  };
}

}  // namespace vn::server
