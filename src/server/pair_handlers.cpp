// The pairing routes: an admin mints a seat code; anyone holding a code
// redeems it once for an API key and a receipt; the receipt's holder (the
// hosted service) learns once which account was paired, with a proof under
// the tenant's relay secret.
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/pairings.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "joincode/joincode.h"
#include "ratelimit/limiters.h"
#include "server/account_json.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/store.h"

namespace vn::server {
namespace {

// Body of the seat-code minting route. Every field may be left out: an empty role becomes "member"
// in the handler, a zero ttl_seconds means control::kPairingCodeLife, and current_password is read
// only by reproveGrant.
struct CreatePairingCodeRequest {
  std::string role;
  std::string email;
  std::int64_t ttl_seconds = 0;
  std::string current_password;

  // The rules the decoder checks, one entry per JSON field. A ttl_seconds of 59 or 604801 is
  // refused with a field error naming ttl_seconds, while "{}" passes, as the defaults test shows.
  static const valid::Fields<CreatePairingCodeRequest>& Describe() {
    static const valid::Fields<CreatePairingCodeRequest> f{
        {&CreatePairingCodeRequest::role, "role", "omitempty,max=64"},
        {&CreatePairingCodeRequest::email, "email", "omitempty,email,max=320"},
        {&CreatePairingCodeRequest::ttl_seconds, "ttl_seconds", "omitempty,gte=60,lte=604800"},
        {&CreatePairingCodeRequest::current_password, "current_password", "omitempty,max=72"},
    };
    return f;
  }
};

// A code must be exactly 48 hexadecimal characters. Email and password matter only to seat codes,
// which need them to create or sign in to an account; the password must be 8 to 72 bytes.
struct PairRequest {
  std::string code;
  std::string display_name;
  std::string email;
  std::string password;

  static const valid::Fields<PairRequest>& Describe() {
    static const valid::Fields<PairRequest> f{
        {&PairRequest::code, "code", "required,hexadecimal,len=48"},
        {&PairRequest::display_name, "display_name", "omitempty,max=128"},
        {&PairRequest::email, "email", "omitempty,email,max=320"},
        {&PairRequest::password, "password", "omitempty,bytelen=8-72"},
    };
    return f;
  }
};

// Seats are a box's own; the hosted service neither issues nor takes them.
std::string seatsRefusal() {
  // The same refusal answers a hosted-role server both when minting a code and when someone
  // redeems a seat code there.
  return std::string("seats are issued and redeemed on a self-hosted box; ") + joincode::kHostedServiceDomain +
         " does not issue or accept them. Invite teammates from the tenant's members screen instead";
}

// A code that is missing, already used, expired or carries an invalid role gets this one text, so
// a caller cannot tell these cases apart.
constexpr char kUnknownCode[] = "unknown or expired pairing code";

// The answer to a failed redemption, or false for an error that is none of
// the redemption's own (a storage failure, answered by the caller).
bool writeRedeemRefusal(http::ResponseWriter& w, const base::Error& e) {
  // Each redemption error maps to a status: 400 when credentials are missing, 403 when the email
  // differs from the bound one, 409 when the creator can no longer grant the role, and 401 for a
  // wrong password. The key cap gets writeCapRefusal's own reply (429 in the tests), and the
  // remaining code errors get 401 with kUnknownCode.
  if (e.Is(control::ErrSeatCredentialsRequired)) {
    httpx::WriteError(w, 400, "this code needs an email and a password to create or sign in to your account on this box");
  } else if (e.Is(control::ErrSeatBoundToAnotherEmail)) {
    httpx::WriteError(w, 403, "this code was issued for a different email address");
  } else if (e.Is(control::ErrCreatorCannotGrant)) {
    httpx::WriteError(w, 409, "the person who issued this code can no longer grant its role");
  } else if (e.Is(control::ErrInvalidCredentials)) {
    httpx::WriteError(w, 401, "that email already has an account on this box and the password did not match");
  } else if (writeCapRefusal(w, e)) {
    // The key cap: the whole redemption was undone, the code is still live.
  } else if (e.Is(control::ErrNotFound) || e.Is(control::ErrPairingConsumed) || e.Is(control::ErrPairingExpired) ||
             e.Is(control::ErrInvalidRole)) {
    httpx::WriteError(w, 401, kUnknownCode);
  } else {
    // Nothing has been written yet, so the caller can still answer with a storage failure (500).
    return false;
  }
  return true;
}

}  // namespace

void ServerInternal::handleCreatePairingCode(http::ResponseWriter& w, http::Request& r) {
  // The refusal comes before the body is decoded, so a hosted server rejects even a malformed
  // request with 409.
  if (role_ == "hosted") return httpx::WriteError(w, 409, seatsRefusal());
  CreatePairingCodeRequest body;
  // DecodeJSON returns true once it has already written a 400.
  if (httpx::DecodeJSON(w, r, body)) return;
  const control::Role role(body.role.empty() ? "member" : body.role);
  const control::TenantRoles roles = httpx::TenantRolesFromContext(r);
  // Def rejects a role the tenant does not define; {"role":"nobody"} gets "unknown role".
  if (!roles.Def(role)) return httpx::WriteError(w, 400, "unknown role");
  // The caller's own role must be able to grant the requested one. For example, an admin key
  // asking for an owner code is refused with 403.
  if (!roles.CanGrant(httpx::RoleFromContext(r), role)) {
    return httpx::WriteError(w, 403, "cannot issue a code at a role above your own");
  }
  const std::string account_id = httpx::AccountIDFromContext(r);
  // A key minted by pairing re-proves like any other credential: a phone
  // that holds one must not hand out seats that can take the tenant over.
  if (!reproveGrant(w, r, account_id, role, body.current_password)) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  // A zero ttl_seconds falls back to the control default. The tests expect expires_at to be Now()
  // + 3600 when no ttl is given.
  const std::int64_t lifetime = body.ttl_seconds > 0 ? body.ttl_seconds : control::kPairingCodeLife;
  std::string code;
  try {
    // A non-empty email binds the seat to that address. The code is stored under the caller as its
    // creator.
    code = control_.CreateSeatPairingBy(tenant_id, account_id, body.email, role, lifetime,
                                        base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // Validation already caps ttl_seconds at 604800, so this maps the control layer's own limit to
    // the same 400.
    if (e.Is(control::ErrPairingTTLTooLong)) return httpx::WriteError(w, 400, "a code may not outlive 7 days");
    return internal::refuseStorageFailure(w, "create seat code", e);
  }
  // The audit detail is the bound email, or empty when the seat is unbound.
  audit(tenant_id, account_id, "pair.issue", body.email);
  base::JsonValue out = base::JsonValue::Map();
  out.Add("code", base::JsonValue::String(code));
  out.Add("role", base::JsonValue::String(role.str()));
  out.Add("role_name", base::JsonValue::String(roles.Name(role)));
  out.Add("expires_at", base::JsonValue::Int(base::UnixSeconds(now_()) + lifetime));
  if (!body.email.empty()) out.Add("bound_email", base::JsonValue::String(body.email));
  // A join code is added only when the tenant has a hosted counterpart. It carries the
  // counterpart's box URL and tenant id, the code itself and a true flag.
  if (std::optional<control::HostedCounterpart> hosted = control_.HostedCounterpart(tenant_id)) {
    try {
      out.Add("join_code", base::JsonValue::String(joincode::Encode({hosted->BoxURL, hosted->TenantID, code, true})));
    } catch (const base::Error& e) {
      // The code itself still works; the join code is a convenience.
      base::Log("join code for tenant {}: {}", tenant_id, e.what());
    }
  }
  // 201 Created, with the code, role, role_name, expires_at and any bound_email or join_code.
  httpx::WriteJSON(w, 201, out);
}

void ServerInternal::handlePair(http::ResponseWriter& w, http::Request& r) {
  PairRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // On a hosted server, seat codes are refused. A code that is not found falls through, so the
  // redemption below answers it with kUnknownCode.
  if (role_ == "hosted") {
    try {
      if (control_.PairingIsSeat(body.code)) return httpx::WriteError(w, 409, seatsRefusal());
    } catch (const base::Error& e) {
      if (!e.Is(control::ErrNotFound)) return internal::refuseStorageFailure(w, "look up pairing code", e);
    }
  }
  std::optional<ratelimit::Settle> settle;
  // Only a redemption that carries an email, i.e. a seat sign-in, is rate limited. It is counted
  // against the login limit, keyed by client and email.
  if (!body.email.empty()) {
    std::optional<ratelimit::CredentialClient> client = limits_.admitCredentialAttempt(w, r, clientIP_, true);
    // admitCredentialAttempt and takeGuess write their own refusal when they return nothing.
    if (!client) return;
    settle = limits_.takeGuess(w, limits_.loginLimit, *client, body.email);
    if (!settle) return;
  }
  std::optional<std::string> display_name;
  if (!body.display_name.empty()) {
    std::string trimmed(base::TrimSpace(body.display_name));
    // A name the profile would refuse is dropped without a word: the
    // pairing matters more than the label.
    if (displayNameProblem(trimmed).empty()) display_name = std::move(trimmed);
  }
  control::PairingRedemption got;
  try {
    // The redemption consumes the code and mints the API key and the receipt. On failure nothing
    // is consumed: the storage-failure and key-cap tests redeem the same code again afterwards.
    got = control_.RedeemPairingWithKey(body.code, {body.email, body.password}, display_name,
                                        base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // Only a wrong password counts as a failed guess.
    if (settle) (*settle)(!e.Is(control::ErrInvalidCredentials));
    // When writeRedeemRefusal returns false, the error is treated as a storage failure and
    // answered with a 500 "storage failure".
    if (writeRedeemRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "redeem pairing code", e);
  }
  // A successful redemption settles the guess as good.
  if (settle) (*settle)(true);
  const control::Pairing& p = got.Pairing;
  // The audit detail is the paired account's id.
  audit(p.TenantID, p.AccountID, "pair.redeem", p.AccountID);
  base::JsonValue out = base::JsonValue::Map();
  out.Add("api_key", base::JsonValue::String(got.Key.Token));
  out.Add("api_key_id", base::JsonValue::String(got.Key.KeyID));
  out.Add("tenant_id", base::JsonValue::String(p.TenantID));
  out.Add("box_account_id", base::JsonValue::String(p.AccountID));
  // The receipt is meant for the hosted service, which trades it once at the verify route.
  out.Add("receipt", base::JsonValue::String(got.Receipt));
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handlePairVerify(http::ResponseWriter& w, http::Request& r) {
  // The query value is read up to 48 characters. A longer one comes back as a field error, so a
  // 49-character receipt gets 400.
  auto [receipt, too_long] = httpx::QueryString(r, "receipt", 48);
  if (too_long) return httpx::WriteInvalid(w, {*too_long});
  // The receipt uses the same 48-hex rule as a code. An empty receipt fails "required".
  if (std::optional<valid::FieldError> bad = valid::Var("receipt", receipt, "required,hexadecimal,len=48")) {
    return httpx::WriteInvalid(w, {*bad});
  }
  control::Pairing p;
  try {
    // Redeeming the receipt consumes it: a second verify of the same receipt gets 401.
    p = control_.RedeemReceipt(receipt, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrNotFound) || e.Is(control::ErrPairingConsumed) || e.Is(control::ErrPairingExpired)) {
      return httpx::WriteError(w, 401, "unknown or expired receipt");
    }
    return internal::refuseStorageFailure(w, "redeem pairing receipt", e);
  }
  control::Lease lease;
  try {
    // The tenant's store is leased to read its relay secret. A lease failure is answered by
    // writeAcquireErr.
    lease = manager_.Acquire(p.TenantID);
  } catch (const base::Error& e) {
    return writeAcquireErr(w, e);
  }
  std::optional<std::string> proof;
  try {
    // The proof is absent when the tenant has no relay configured. When it has one, the proof
    // equals store::PairVerifyProof(secret, receipt).
    proof = lease.Store().RelayProof(receipt);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "relay proof", e);
  }
  // The lease is released before the reply is written.
  lease.Release();
  base::JsonValue out = base::JsonValue::Map();
  out.Add("box_account_id", base::JsonValue::String(p.AccountID));
  out.Add("tenant_id", base::JsonValue::String(p.TenantID));
  // Without a relay the reply holds only box_account_id and tenant_id.
  if (proof) out.Add("relay_proof", base::JsonValue::String(*proof));
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
