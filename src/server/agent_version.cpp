// The agent version kept on an agent's source: taken from the User-Agent of
// each agent request, written only when a per-source cache says the stored
// value may be stale, so that a busy agent does not write on every request.
#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "compat/compat.h"
#include "http/request.h"
#include "server/heartbeat_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/store.h"

namespace vn::server {
namespace {

// How long a written version is trusted before it is written again (the
// row may have been rewritten meanwhile, for instance by a restore).
constexpr std::chrono::hours kAgentVersionRefresh{1};

}  // namespace

namespace internal {

std::optional<std::string> agentVersionOf(std::string_view user_agent) {
  const compat::Identity id = compat::Identify(user_agent);
  // No known client at all: an agent too old to name its release.
  if (id.client.empty()) return std::string();
  if (id.client != "addons" || id.kind != compat::Kind::kJudged) return std::nullopt;
  return id.version.String();
}

}  // namespace internal

void ServerInternal::noteAgentVersion(const http::Request& r, store::Store& st, const store::SourceIdentity& source) {
  std::optional<std::string> version =
      internal::agentVersionOf(r.Header().Get("User-Agent").value_or(std::string_view()));
  // A development build or another client kind: nothing to record.
  if (!version) return;
  const std::string key = st.TenantID() + "\n" + source.Project + "\n" + source.Name;
  const base::TimePoint now = now_();
  {
    std::lock_guard<std::mutex> lock(agentVersionsMu_);
    auto it = agentVersions_.find(key);
    if (it != agentVersions_.end() && it->second.version == *version &&
        now - it->second.written < kAgentVersionRefresh) {
      return;
    }
    // Bounded by the number of agent sources this process serves; past the
    // bound the cache starts over (the cost is one write per source).
    if (agentVersions_.size() >= kAgentVersionCacheSize) agentVersions_.clear();
    agentVersions_[key] = AgentVersionNote{*version, now};
  }
  try {
    st.RecordSourceAgentVersion(source, *version);
  } catch (const base::Error& e) {
    {
      std::lock_guard<std::mutex> lock(agentVersionsMu_);
      agentVersions_.erase(key);
    }
    // The request goes on: the version is written on a later request.
    base::Log("record agent version for {}/{}: {}", base::LogQuote(source.Project), base::LogQuote(source.Name),
              e.what());
  }
}

}  // namespace vn::server
