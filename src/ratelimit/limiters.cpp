/*
 * Builds the server's fixed set of named limiters and the credential-attempt flow on top of them.
 * admitCredentialAttempt turns the peer address into three keys and charges the address key.
 * takeGuess then charges one token under the e-mail and guess key and one under the e-mail alone.
 * The Settle it returns refunds the e-mail token on success or takes a network ceiling token on
 * failure. allowReverify works the same way for re-verification. Each refusal writes a throttled
 * reply and returns nullopt, so callers must stop on nullopt and otherwise call the settle
 * function once after the check.
 */
#include "ratelimit/limiters.h"

#include "base/crypto.h"
#include "base/hex.h"
#include "http/request.h"
#include "httpx/client_ip.h"
#include "httpx/reply.h"

namespace vn::ratelimit {

// The first 16 raw digest bytes become 32 hex characters, so the key never holds the token itself;
// for account "acc" the key is 3 + 1 + 32 = 36 characters.
std::string reverifyKey(std::string_view account_id, std::string_view session_token) {
  std::string digest = base::Sha256(session_token);
  return std::string(account_id) + "|" + base::HexEncode(std::string_view(digest).substr(0, 16));
}

// Members start in declaration order, which this list follows. Fixed(rate, burst) gives tokens per
// second and bucket size. For example, loginFailLimit holds 30 tokens and regains one every 60
// seconds.
Limiters::Limiters(TenantLimitsOf limits_of, EmailForm email_form, base::ClockFn now)
    : ingestLimit(IngestPlan(limits_of), now),
      dataLimit(DataPlan(limits_of), now),
      deleteAccountLimit(Fixed(1, 5), now),
      emailChangeLimit(Fixed(1.0 / 600, 3), now),
      loginLimit(Fixed(1.0 / 60, 5), now),
      signupLimit(Fixed(1.0 / 60, 5), now),
      resetRequestLimit(Fixed(1.0 / 60, 5), now),
      resetMailLimit(Fixed(1.0 / 300, 3), now),
      loginFailLimit(Fixed(1.0 / 60, 30), now),
      credentialClientLimit(Fixed(0.5, 30), now),
      credentialCeiling(Fixed(10, 100), now),
      reportAuthLimit(Fixed(1.0 / 60, 5), now),
      statusPageLimit(Fixed(10, 40), now),
      mcpOpenLimit(Fixed(1.0 / 360, 10), now),
      mcpNoteLimit(Fixed(1.0 / 60, 60), now),
      issueWebhookFailLimit(Fixed(1, 20), now),
      mcpActionLimit(Fixed(1.0 / 60, 60), now),
      mcpCheckLimit(Fixed(1.0 / 180, 20), now),
      reverifyLimit(Fixed(1.0 / 60, 5), now),
      operatorFailLimit(Fixed(1, 10), now),
      relayTestLimit(Fixed(1.0 / 60, 5), now),
      emailForm_(std::move(email_form)) {}

std::string Limiters::EmailKey(std::string_view email) const { return base::Sha256Hex(emailForm_(email)); }

void Limiters::Sweep(base::Duration idle) {
  // operatorFailLimit is left out of this list, so its buckets are kept however long they sit
  // idle.
  for (Limiter* l : {&ingestLimit, &dataLimit, &deleteAccountLimit, &emailChangeLimit, &loginLimit, &signupLimit,
                     &resetRequestLimit, &resetMailLimit, &loginFailLimit, &credentialClientLimit,
                     &credentialCeiling, &reportAuthLimit, &statusPageLimit, &mcpOpenLimit, &mcpNoteLimit,
                     &issueWebhookFailLimit, &mcpActionLimit, &mcpCheckLimit, &reverifyLimit, &relayTestLimit}) {
    l->Sweep(idle);
  }
}

std::optional<CredentialClient> Limiters::admitCredentialAttempt(http::ResponseWriter& w, const http::Request& r,
                                                                 const httpx::ClientIP& ips, bool ceiling) {
  httpx::IPAddr addr = ips.Resolve(r);
  CredentialClient c;
  if (httpx::Identified(addr)) {
    c.address = httpx::PrefixKey(addr, 32, 64);
    c.guess = httpx::PrefixKey(addr, 32, 48);
    c.network = httpx::PrefixKey(addr, 24, 48);
    // This call spends a token of the address, as well as checking it. A refused attempt therefore
    // has nothing to give back.
    Wait charged = credentialClientLimit.RetryAfter(c.address);
    if (!charged.allowed) {
      httpx::WriteThrottled(w, charged.wait);
      return std::nullopt;
    }
  } else {
    // Loopback, unspecified or unreadable peers share one key.
    c.guess = "local";
    c.network = "local";
  }
  if (ceiling) {
    // Peek only looks at the ceiling. Ceiling tokens are taken only when a guess fails to settle
    // in takeGuess.
    Wait net = credentialCeiling.Peek(c.network);
    // A client that has kept well inside its own budget is not held back by
    // its neighbours' failures.
    bool own_budget = !c.address.empty() && credentialClientLimit.Tokens(c.address) >= 20;
    if (!net.allowed && !own_budget) {
      httpx::WriteThrottled(w, net.wait);
      return std::nullopt;
    }
  }
  return c;
}

std::optional<Settle> Limiters::takeGuess(http::ResponseWriter& w, Limiter& limiter, const CredentialClient& client,
                                          std::string_view email) {
  std::string ekey = EmailKey(email);
  // This token is kept even when the password is right, so successes still count against
  // `limiter`.
  Taken first = limiter.Take(ekey + "|" + client.guess);
  if (!first.ok) {
    httpx::WriteThrottled(w, first.retry);
    return std::nullopt;
  }
  Taken fail = loginFailLimit.Take(ekey);
  if (!fail.ok) {
    // Gives back the first token so a refusal here leaves `limiter` as it was.
    first.refund();
    httpx::WriteThrottled(w, fail.retry);
    return std::nullopt;
  }
  std::string network = client.network;
  // The refund and the network are captured by value. Because `this` is captured too, the Limiters
  // must outlive the settle function.
  return Settle([this, refund = fail.refund, network](bool succeeded) {
    if (succeeded) {
      refund();
    } else {
      credentialCeiling.Allow(network);
    }
  });
}

std::optional<Settle> Limiters::allowReverify(http::ResponseWriter& w, std::string_view account_id,
                                              std::string_view session_token) {
  Taken t = reverifyLimit.Take(reverifyKey(account_id, session_token));
  if (!t.ok) {
    httpx::WriteThrottled(w, t.retry);
    return std::nullopt;
  }
  // A failed re-verification keeps its token spent. Only a success returns the token.
  return Settle([refund = t.refund](bool succeeded) {
    if (succeeded) refund();
  });
}

}  // namespace vn::ratelimit
