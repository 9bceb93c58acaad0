// The server's rate limiters, and the credential-attempt rules built on
// them: admission of an attempt by client address and network, the charge
// per password guess with its refund on success, and password
// re-verification.
//
//   vn::ratelimit::Limiters limits(limits_of, email_form, clock);
//   auto client = limits.admitCredentialAttempt(w, r, client_ip, /*ceiling=*/true);
//   if (!client) return;                                   // 429 written
//   auto settle = limits.takeGuess(w, limits.loginLimit, *client, email);
//   if (!settle) return;                                   // 429 written
//   (*settle)(password_ok);
//
// Every refusal is written with httpx::WriteThrottled: 429 {"error":"rate
// limit exceeded"} with Retry-After in whole seconds, rounded up, when the
// wait is positive.
//
// Thread-safety: all members may be used from any number of request tasks;
// settle functions may be called from any thread, once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ratelimit/limiter.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::httpx {
class ClientIP;
}  // namespace vn::httpx

namespace vn::ratelimit {

// The three rate-limit keys of one credential attempt's client.
struct CredentialClient {
  std::string address;  // the address's /32 or /64; empty for a local client
  std::string guess;    // /32 or /48, or "local"
  std::string network;  // /24 or /48, or "local"
  bool operator==(const CredentialClient&) const = default;
};

// Called once when the guarded check is done: true when the password was
// right.
using Settle = std::function<void(bool succeeded)>;

// The normal form of an e-mail address, the one accounts are stored and
// compared in, so that differently written addresses share their buckets.
// Must not throw.
using EmailForm = std::function<std::string(std::string_view email)>;

// The account ID, "|", and the first 16 bytes of the SHA-256 of the
// request's session token as 32 lowercase hex characters.
std::string reverifyKey(std::string_view account_id, std::string_view session_token);

class Limiters {
 public:
  // The plan resolvers read tenants' limits through `limits_of`; e-mail
  // keys take addresses in `email_form`; `now` is the server's clock (the
  // wall clock when empty).
  Limiters(TenantLimitsOf limits_of, EmailForm email_form, base::ClockFn now);
  Limiters(const Limiters&) = delete;
  Limiters& operator=(const Limiters&) = delete;

  // Admits a credential attempt: resolves the client, charges its address
  // (identified clients only) and, when `ceiling` is set, checks the
  // network's failed-guess ceiling, which a client with 20 or more tokens of
  // its own still passes. Refused: 429 written, nullopt.
  std::optional<CredentialClient> admitCredentialAttempt(http::ResponseWriter& w, const http::Request& r,
                                                         const httpx::ClientIP& ips, bool ceiling);

  // Lowercase hex SHA-256 of `email` in its normal form.
  std::string EmailKey(std::string_view email) const;

  // Charges one password guess against `email`: a token of `limiter` under
  // EmailKey|guess key, then one of loginFailLimit under EmailKey.
  // Refused: 429 written (the first token given back when the second
  // refuses), nullopt. Settling with success returns the loginFailLimit
  // token; with failure it takes one ceiling token from the client's network
  // when one is there.
  std::optional<Settle> takeGuess(http::ResponseWriter& w, Limiter& limiter, const CredentialClient& client,
                                  std::string_view email);

  // Charges reverifyLimit under reverifyKey. Refused: 429 written, nullopt.
  // Settling with success returns the token.
  std::optional<Settle> allowReverify(http::ResponseWriter& w, std::string_view account_id,
                                      std::string_view session_token);

  // Drops idle buckets of every limiter but operatorFailLimit.
  void Sweep(base::Duration idle);

  // In the order the server builds them; rates in tokens per second.
  Limiter ingestLimit;            // plan IngestRPS/IngestBurst, by tenant
  Limiter dataLimit;              // plan DataRPS/DataBurst, by tenant
  Limiter deleteAccountLimit;     // 1, 5
  Limiter emailChangeLimit;       // 1/600, 3, by account
  Limiter loginLimit;             // 1/60, 5, by email|guess key
  Limiter signupLimit;            // 1/60, 5
  Limiter resetRequestLimit;      // 1/60, 5
  Limiter resetMailLimit;         // 1/300, 3, by email
  Limiter loginFailLimit;         // 1/60, 30, by email
  Limiter credentialClientLimit;  // 0.5, 30, by address key
  Limiter credentialCeiling;      // 10, 100, by network key
  Limiter reportAuthLimit;        // 1/60, 5
  Limiter statusPageLimit;        // 10, 40
  Limiter mcpOpenLimit;           // 1/360, 10 (never charged)
  Limiter mcpNoteLimit;           // 1/60, 60 (never charged)
  Limiter issueWebhookFailLimit;  // 1, 20, by tenant|tracker|address, failures only
  Limiter mcpActionLimit;         // 1/60, 60 (never charged)
  Limiter mcpCheckLimit;          // 1/180, 20 (never charged)
  Limiter reverifyLimit;          // 1/60, 5
  Limiter operatorFailLimit;      // 1, 10 (never swept)
  Limiter relayTestLimit;         // 1/60, 5, by tenant

 private:
  const EmailForm emailForm_;
};

}  // namespace vn::ratelimit
