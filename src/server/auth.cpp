// The ingest, API-key and session wrappers, and the shared entry into a
// tenant. Each refusal is one fixed status and text; a credential that
// cannot be resolved because storage failed answers 500, so that an outage
// never looks like a revoked credential to the client (or to a monitoring
// agent that would stop retrying).
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/lease.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/store.h"

namespace vn::server {

namespace internal {

std::optional<std::string_view> tenantOfToken(std::string_view token, std::string_view prefix) {
  if (!token.starts_with(prefix)) return std::nullopt;
  std::string_view rest = token.substr(prefix.size());
  std::size_t cut = rest.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view tenant = rest.substr(0, cut);
  // Every tenant ID has this form: anything else names no tenant and costs
  // no query.
  if (!control::IsTenantID(tenant)) return std::nullopt;
  return tenant;
}

void refuseUnknownAPIKey(http::ResponseWriter& w) { httpx::WriteError(w, 401, "unknown api key"); }

void refuseSuspended(http::ResponseWriter& w) { httpx::WriteError(w, 403, "account suspended"); }

void refuseStorageFailure(http::ResponseWriter& w, std::string_view what, const base::Error& err) {
  base::Log("{}: {}", what, err.what());
  httpx::WriteError(w, 500, "storage failure");
}

}  // namespace internal

http::Handler ServerInternal::ingestAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string> token = httpx::BearerToken(r);
    if (!token || !token->starts_with("vni_")) return httpx::WriteError(w, 401, "missing bearer token");
    control::Lease lease = leaseTokenTenant(w, *token, "vni_");
    if (!lease) return;
    // From here the lease is released when it goes out of scope: after the
    // handler, on every refusal and when anything throws. Ingest never parks,
    // so no scope lease is recorded.
    store::Store& st = lease.Store();
    const std::string tid = st.TenantID();

    std::optional<store::SourceIdentity> source;
    try {
      source = st.SourceByToken(*token);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "ingest: resolve token", e);
    }
    if (!source) return httpx::WriteError(w, 401, "unknown token");

    ratelimit::Wait charge = limits_.ingestLimit.RetryAfter(tid);
    if (!charge.allowed) return writeThrottled(w, charge.wait);

    compat::recordAgentRelease(versions_, r, tid, source->Project, source->Name);
    httpx::SetStore(r, st);
    httpx::SetSourceIdentity(r, *source);
    next(w, r);
  };
}

control::Lease ServerInternal::leaseTokenTenant(http::ResponseWriter& w, std::string_view token,
                                                std::string_view prefix) {
  std::optional<std::string_view> tenant_id = internal::tenantOfToken(token, prefix);
  if (!tenant_id) {
    httpx::WriteError(w, 401, "unknown token");
    return {};
  }
  std::string tid(*tenant_id);
  control::TenantHome home;
  try {
    home = control_.HomeOf(tid);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "look up the tenant of a source token", e);
    return {};
  }
  // A tenant served on its own box has no store here: its tokens are as
  // unknown as any other.
  if (home != control::TenantHome::kHere) {
    httpx::WriteError(w, 401, "unknown token");
    return {};
  }
  try {
    return manager_.Acquire(tid);
  } catch (const base::Error& e) {
    writeAcquireErr(w, e);
    return {};
  }
}

http::Handler Server::apiKeyAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (internals().portalJudges(w, r, next, ServerInternal::PortalForm::kData)) return;
    ServerInternal::TenantGrant grant;
    {
      // Scoped so that the token and the key's texts are not kept on this
      // frame while the handler runs (a long poll may wait a minute).
      std::optional<std::string> token = httpx::BearerToken(r);
      if (!token || !token->starts_with("vnk_")) return httpx::WriteError(w, 401, "missing or invalid api key");
      std::optional<control::APIKeyAccess> key;
      try {
        key = control_.APIKeyAccess(*token);
      } catch (const base::Error& e) {
        return internal::refuseStorageFailure(w, "api key", e);
      }
      if (!key) return internal::refuseUnknownAPIKey(w);
      grant = ServerInternal::TenantGrant{std::move(key->Key.AccountID), std::move(key->Key.TenantID),
                                          std::move(key->Key.Role), std::nullopt, std::move(key->Access),
                                          std::move(key->Roles)};
    }
    internals().enterTenantPlane(w, r, std::move(grant), &internal::refuseUnknownAPIKey, next);
  };
}

void ServerInternal::enterTenantPlane(http::ResponseWriter& w, http::Request& r, TenantGrant grant,
                                      void (*deny)(http::ResponseWriter&), const http::Handler& next) {
  try {
    if (accountSuspended(grant.accountID)) return internal::refuseSuspended(w);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "load suspended accounts", e);
  }

  // Charged before the lease, so a tenant over its rate costs no store.
  ratelimit::Wait charge = limits_.dataLimit.RetryAfter(grant.tenantID);
  if (!charge.allowed) return writeThrottled(w, charge.wait);

  // Taken before the lease too: a request queued for its tenant's share
  // holds neither a thread nor the store.
  std::string tenant = grant.tenantID;
  auto held = std::make_shared<TenantGrant>(std::move(grant));
  inTenantShare(w, r, tenant,
                [this, held, deny, next = &next](http::ResponseWriter& w, http::Request& r, HandlerShares::Slot share) {
                  enterLeasedTenant(w, r, std::move(*held), deny, *next, std::move(share));
                });
}

void ServerInternal::enterLeasedTenant(http::ResponseWriter& w, http::Request& r, TenantGrant grant,
                                       void (*deny)(http::ResponseWriter&), const http::Handler& next,
                                       HandlerShares::Slot share) {
  control::Lease acquired;
  try {
    acquired = manager_.Acquire(grant.tenantID);
  } catch (const base::Error& e) {
    // A tenant whose data lives on its own box has no store here; the
    // credential's own refusal keeps that fact from the caller.
    if (e.Is(control::ErrSelfHosted)) return deny(w);
    return writeAcquireErr(w, e);
  }
  ScopeLease& lease = withScopeLease(r, manager_, grant.tenantID, std::move(acquired));
  lease.HoldShare(std::move(share));
  EndLease ending(lease);

  httpx::SetStore(r, *lease.Store());
  httpx::SetTenantID(r, std::move(grant.tenantID));
  httpx::SetAccountID(r, std::move(grant.accountID));
  httpx::SetRole(r, std::move(grant.role));
  if (grant.scopes) httpx::SetScopes(r, std::move(*grant.scopes));
  if (!roleGate(w, r, std::move(grant.access), std::move(grant.roles))) return;

  compat::recordAppRelease(versions_, r, httpx::AccountIDFromContext(r));
  next(w, r);
}

http::Handler ServerInternal::sessionAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (portalJudges(w, r, next, PortalForm::kSession)) return;
    std::optional<std::string> token = httpx::BearerToken(r);
    if (!token || !token->starts_with("vns_")) {
      return httpx::WriteError(w, 401, "missing or invalid session token");
    }

    std::optional<control::Account> account;
    try {
      account = control_.SessionAccount(*token, base::UnixSeconds(now_()));
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "session", e);
    }
    if (!account) return httpx::WriteError(w, 401, "invalid or expired session");

    try {
      if (accountSuspended(account->ID)) return internal::refuseSuspended(w);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "load suspended accounts", e);
    }

    compat::recordAppRelease(versions_, r, account->ID);
    httpx::WithAccount(r, std::move(*account));
    next(w, r);
  };
}

}  // namespace vn::server
