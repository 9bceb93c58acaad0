// agentAuth: the wrapper of the agent routes. An agent token acts for its
// source only: no account, role or suspension is involved. Every refusal of
// the credential itself is the same 401 "unknown token", so a caller cannot
// tell a wrong tenant from a wrong secret.
#include <optional>
#include <string>

#include "base/error.h"
#include "control/control.h"
#include "control/manager.h"
#include "http/request.h"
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

http::Handler ServerInternal::agentAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string> token = httpx::BearerToken(r);
    if (!token) return httpx::WriteError(w, 401, "unknown token");
    control::Lease acquired = leaseTokenTenant(w, *token, "vnp_");
    if (!acquired) return;
    const std::string tid = acquired.Store().TenantID();
    // Recorded so that the agent's long poll parks like an API-key request.
    ScopeLease& lease = withScopeLease(r, manager_, tid, std::move(acquired));
    EndLease ending(lease);
    store::Store& st = *lease.Store();

    std::optional<store::SourceIdentity> source;
    try {
      source = st.SourceByAgentToken(*token);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "agent: resolve token", e);
    }
    if (!source) return httpx::WriteError(w, 401, "unknown token");

    ratelimit::Wait charge = limits_.ingestLimit.RetryAfter(tid);
    if (!charge.allowed) return writeThrottled(w, charge.wait);

    compat::recordAgentRelease(versions_, r, tid, source->Project, source->Name);
    noteAgentVersion(r, st, *source);
    httpx::SetStore(r, st);
    httpx::SetTenantID(r, tid);
    httpx::SetAgentIdentity(r, httpx::AgentIdentity{source->Project, source->Name, source->RetainLogs});
    next(w, r);
  };
}

}  // namespace vn::server
