// The API key routes: any member mints keys for themself, sees every key of
// the tenant, and revokes their own; revoking another member's key takes
// the power to manage members and a rank above that member.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "control/control.h"
#include "control/plans.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"

namespace vn::server {
namespace {

// One key as the list returns it; Describe gives the JSON names in the order they are written.
struct KeyJSON {
  std::string id;
  std::string account_id;
  std::string tenant_id;
  std::string created_at;
  // A live key is written as "revoked_at":null, not left out.
  std::optional<std::string> revoked_at;  // null while live

  // The function-local static is built once, on first use, and shared by every later call.
  static const valid::Fields<KeyJSON>& Describe() {
    static const valid::Fields<KeyJSON> f{
        {&KeyJSON::id, "id"},
        {&KeyJSON::account_id, "account_id"},
        {&KeyJSON::tenant_id, "tenant_id"},
        {&KeyJSON::created_at, "created_at"},
        {&KeyJSON::revoked_at, "revoked_at"},
    };
    return f;
  }
};

// The list answer; a tenant without keys gives {"keys":[]}.
struct KeysAnswer {
  std::vector<KeyJSON> keys;

  static const valid::Fields<KeysAnswer>& Describe() {
    static const valid::Fields<KeysAnswer> f{{&KeysAnswer::keys, "keys"}};
    return f;
  }
};

}  // namespace

// Checks run in order and each writes its own refusal: path ID, membership, hosted tenant, plan
// cap, then the mint. A key is only ever minted for the caller's own account.
void ServerInternal::handleCreateKey(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  if (!requireHostedTenant(w, *tid, "data plane is self-hosted; pair with the box")) return;
  // Plan check before minting: a plan that allows no new keys is refused without touching storage.
  if (std::optional<control::QuotaError> closed = control_.TenantPlan(*tid).Closed.APIKeyCreate()) {
    writeCapRefusal(w, *closed);
    return;
  }
  control::MintedAPIKey key;
  try {
    key = control_.MintAPIKey(caller->AccountID, *tid, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // The mint itself can hit a cap; writeCapRefusal answers such an error and returns true, and
    // anything else is a storage failure.
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "mint API key", e);
  }
  // The audit records only the key ID; the token appears only in this 201 reply.
  audit(*tid, caller->AccountID, "apikey.issue", key.KeyID);
  httpx::WriteJSON(w, 201, base::JsonValue::Object({{"id", base::JsonValue::String(key.KeyID)},
                                                    {"token", base::JsonValue::String(key.Token)}}));
}

void ServerInternal::handleListKeys(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  // Any member may list, and the list covers every member's keys, revoked ones included.
  if (!requireMembership(w, r, *tid)) return;
  KeysAnswer out;
  try {
    for (const control::APIKeyInfo& k : control_.ListAPIKeys(*tid)) {
      std::optional<std::string> revoked;
      // A live key has no RevokedAt, so revoked stays nullopt and is written as null.
      if (k.RevokedAt) revoked = base::RFC3339(*k.RevokedAt);
      out.keys.push_back({k.ID, k.AccountID, k.TenantID, base::RFC3339(k.CreatedAt), revoked});
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list API keys", e);
  }
  httpx::WriteJSON(w, 200, out);
}

// The caller's own key needs no further checks. Anyone else's key, or a key that does not exist,
// needs the members:write permission and unlimited project access. A key that still has an owner
// also needs the caller to outrank that owner.
void ServerInternal::handleRevokeKey(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  std::optional<std::string> kid = httpx::PathParam(w, r, "kid", httpx::kHexIDRule);
  if (!kid) return;
  std::optional<control::APIKeyInfo> key;
  try {
    key = control_.APIKey(*kid, *tid);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read API key", e);
  }
  // A missing key counts as not own, so it goes through the permission checks before anyone can
  // learn it is missing.
  const bool own = key && key->AccountID == caller->AccountID;
  if (!own) {
    // A key that does not exist is answered as someone else's: a plain
    // member learns nothing about other members' key IDs.
    const control::TenantRoles roles = httpx::TenantRolesFromContext(r);
    if (!roles.Has(caller->Role, control::Permission("members:write"))) {
      return httpx::WriteError(w, 403, "owner or admin role required");
    }
    if (httpx::ProjectAccessFromContext(r).Limited) {
      return httpx::WriteError(w, 403, "not available to project-limited members");
    }
  }
  // Only an existing key belonging to someone else reaches the rank check.
  if (key && !own) {
    // A former member's key needs no outranking: there is no rank left.
    auto [owner, read] = readMember(w, *tid, key->AccountID);
    if (!read) return;
    if (owner) {
      auto [outranks, go_on] = outranksMember(w, r, caller->Role, *owner);
      if (!go_on) return;
      if (!outranks) return httpx::WriteError(w, 403, "cannot revoke a key belonging to a member with a higher role");
    }
  }
  try {
    control_.RevokeAPIKey(*kid, *tid, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // This also covers a key already revoked: a second revoke of one's own key gets 404, as the
    // tests show.
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, "unknown key");
    return internal::refuseStorageFailure(w, "revoke API key", e);
  }
  audit(*tid, caller->AccountID, "apikey.revoke", *kid);
  // Success answers 204 with no body.
  w.WriteHeader(204);
}

}  // namespace vn::server
