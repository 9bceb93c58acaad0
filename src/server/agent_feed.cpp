// GET /v1/agent/config: an agent's assignments, answered at once when the
// project's configuration version differs from the one the agent holds,
// else after the tenant's change stream signals, the agent's wait runs out
// or the server drains. The poll parks without a thread meanwhile.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "config/check.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/park.h"
#include "server/server.h"
#include "server/heartbeat_internal.h"
#include "server/server_internal.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

using base::JsonValue;

// The highest configuration version an agent may send back.
constexpr int kMaxAgentVersion = 1073741824;
// The longest an agent's poll may be parked, in seconds.
constexpr int kMaxAgentWait = 60;

void writeStorageFailure(http::ResponseWriter& w, const store::Store& st, const httpx::AgentIdentity& agent,
                         const base::Error& e) {
  base::Log("tenant {}: agent config {}/{}: {}", st.TenantID(), base::LogQuote(agent.Project),
            base::LogQuote(agent.Name), e.what());
  httpx::WriteError(w, 500, "storage failure");
}

}  // namespace

void ServerInternal::answerAgentConfig(http::ResponseWriter& w, store::Store& st, const std::string& tenant_id,
                                       const httpx::AgentIdentity& agent, std::int64_t held,
                                       std::optional<std::int64_t> current,
                                       const std::optional<std::string>& release) {
  JsonValue out = JsonValue::Object();
  if (!current) {
    // The project is gone: an agent that held a version drops its work.
    out.Add("version", JsonValue::Int(0));
    out.Add("changed", JsonValue::Bool(held != 0));
    return httpx::WriteJSON(w, 200, out);
  }
  out.Add("version", JsonValue::Int(*current));
  if (*current == held) {
    out.Add("changed", JsonValue::Bool(false));
    return httpx::WriteJSON(w, 200, out);
  }
  std::vector<config::Check> checks;
  try {
    checks = st.ChecksNaming(agent.Project, agent.Name);
  } catch (const base::Error& e) {
    return writeStorageFailure(w, st, agent, e);
  }
  out.Add("changed", JsonValue::Bool(true));
  if (!checks.empty()) {
    JsonValue list = JsonValue::Array();
    list.Reserve(checks.size());
    for (const config::Check& c : checks) {
      list.Push(valid::ToJSON(config::AssignmentFor(tenant_id, agent.Project, agent.Name, c)));
    }
    out.Add("assignments", std::move(list));
  }
  if (release) logAgentFloor(tenant_id, agent.Project, agent.Name, *release, checks);
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleAgentConfig(http::ResponseWriter& w, http::Request& r) {
  store::Store* st = httpx::StoreFromContext(r);
  const httpx::AgentIdentity agent = httpx::AgentIdentityFromContext(r);
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  const std::optional<std::string> release =
      internal::agentVersionOf(r.Header().Get("User-Agent").value_or(std::string_view()));
  auto [held, bad_version] = httpx::QueryInt(r, "version", 0, 0, kMaxAgentVersion);
  if (bad_version) return httpx::WriteInvalid(w, {*bad_version});
  auto [wait, bad_wait] = httpx::QueryInt(r, "wait", 0, 0, kMaxAgentWait);
  if (bad_wait) return httpx::WriteInvalid(w, {*bad_wait});

  std::optional<std::int64_t> current;
  try {
    current = st->ProjectVersion(agent.Project);
  } catch (const base::Error& e) {
    return writeStorageFailure(w, *st, agent, e);
  }
  if (!current || *current != held || wait == 0) return answerAgentConfig(w, *st, tenant_id, agent, held, current, release);

  // Subscribed before the second read: a check saved between the first
  // read and the park still wakes the poll.
  std::shared_ptr<base::Signal> wake;
  try {
    wake = st->WakeChannel();
    current = st->ProjectVersion(agent.Project);
  } catch (const base::Error& e) {
    return writeStorageFailure(w, *st, agent, e);
  }
  if (!current || *current != held) return answerAgentConfig(w, *st, tenant_id, agent, held, current, release);

  // One park only: a signal from an unrelated change of the tenant ends
  // the wait too, and the answer then reports no change.
  park(w, r, st, std::move(wake), std::chrono::steady_clock::now() + std::chrono::seconds(wait),
       [this, tenant_id, held, release](http::ResponseWriter& w, http::Request& r, const Parked& parked) {
         // The identity as judged again after the wait.
         const httpx::AgentIdentity agent = httpx::AgentIdentityFromContext(r);
         std::optional<std::int64_t> now_version;
         try {
           now_version = parked.store->ProjectVersion(agent.Project);
         } catch (const base::Error& e) {
           return writeStorageFailure(w, *parked.store, agent, e);
         }
         answerAgentConfig(w, *parked.store, tenant_id, agent, held, now_version, release);
       });
}

bool ServerInternal::recheckParkedAgent(http::ResponseWriter& w, http::Request& r, store::Store& st) {
  std::optional<std::string> token = httpx::BearerToken(r);
  if (!token || !token->starts_with("vnp_")) return true;
  // The assignments carry the check's opened environment: a token revoked
  // (re-minted) or a source deleted while the poll waited gets nothing more.
  std::optional<store::SourceIdentity> source;
  try {
    source = st.SourceByAgentToken(*token);
  } catch (const base::Error& e) {
    base::Log("tenant {}: agent token after park: {}", st.TenantID(), e.what());
    httpx::WriteError(w, 500, "storage failure");
    return false;
  }
  const httpx::AgentIdentity before = httpx::AgentIdentityFromContext(r);
  if (!source) {
    // A project deleted while the poll waited took the token with it: the
    // agent is told its project is gone (version 0, no assignments, so
    // nothing secret), which makes it drop its work.
    try {
      if (!st.ProjectVersion(before.Project)) return true;
    } catch (const base::Error& e) {
      base::Log("tenant {}: agent token after park: {}", st.TenantID(), e.what());
      httpx::WriteError(w, 500, "storage failure");
      return false;
    }
  }
  if (!source || source->Project != before.Project || source->Name != before.Name) {
    httpx::WriteError(w, 401, "unknown token");
    return false;
  }
  httpx::SetAgentIdentity(r, httpx::AgentIdentity{source->Project, source->Name, source->RetainLogs});
  return true;
}

}  // namespace vn::server
