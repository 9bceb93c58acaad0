// The agent release floor. Only synthetic checks have one: an older agent
// does not know the synthetic addon and reports it as unknown, so the
// check never runs although the agent keeps polling happily.
#include "server/agent_floor_internal.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "compat/compat.h"
#include "config/check.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The oldest agent release that runs synthetic checks.
constexpr compat::Version kSyntheticFloor{0, 4, 0};

// The same warning is logged once a day per tenant, project, source and kind.
constexpr std::chrono::hours kFloorLogEvery{24};

}  // namespace

namespace internal {

std::string agentTooOld(std::string_view kind, std::string_view source, std::string_view release) {
  if (kind != "synthetic") return "";
  std::string running;
  if (release.empty()) {
    running = "an addons agent too old to report its version";
  } else {
    std::optional<compat::Version> v = compat::ParseVersion(release);
    if (!v || !(*v < kSyntheticFloor)) return "";
    running = "addons agent " + v->String();
  }
  return fmt::format(
      "source {} runs {}; the {} addon needs addons agent {} or later, and an older agent reports it as an "
      "unknown addon. Upgrade the agent on that host.",
      base::Quote(source), running, kind, kSyntheticFloor.String());
}

std::vector<std::string> agentFloorWarnings(store::Store& st, std::string_view project, const config::Check& check) {
  std::vector<std::string> out;
  if (check.addon != "synthetic" || check.sources.empty()) return out;
  std::map<std::string, std::string> releases;
  try {
    releases = st.SourceAgentVersions(project, check.sources);
  } catch (const base::Error& e) {
    // The check is answered all the same, without these warnings.
    base::Log("agent versions for {}: {}", base::LogQuote(project), e.what());
    return out;
  }
  for (const std::string& source : check.sources) {
    auto it = releases.find(source);
    if (it == releases.end()) continue;
    if (std::string w = agentTooOld(check.addon, source, it->second); !w.empty()) out.push_back(std::move(w));
  }
  return out;
}

bool agentFloorDue(std::map<std::string, base::TimePoint>& log, const std::string& key, base::TimePoint now) {
  if (auto it = log.find(key); it != log.end() && now - it->second < kFloorLogEvery) return false;
  if (log.size() >= kAgentFloorLogPrune) {
    // Only day-old entries go, so within one day the map may grow past the
    // mark: it is bounded by the keys that can log in a day.
    std::erase_if(log, [&](const auto& e) { return now - e.second >= kFloorLogEvery; });
  }
  log[key] = now;
  return true;
}

}  // namespace internal

void ServerInternal::logAgentFloor(std::string_view tenant_id, std::string_view project, std::string_view source,
                                   std::string_view release, const std::vector<config::Check>& checks) {
  for (const config::Check& c : checks) {
    const std::string text = internal::agentTooOld(c.addon, source, release);
    if (text.empty()) continue;
    std::string key;
    for (std::string_view part : {tenant_id, project, source}) key.append(part).push_back('\0');
    key += c.addon;
    bool due = false;
    {
      std::lock_guard<std::mutex> lock(agentFloorMu_);
      due = internal::agentFloorDue(agentFloorLog_, key, now_());
    }
    if (due) base::Log("project {}: {}", base::Quote(project), text);
  }
}

}  // namespace vn::server
