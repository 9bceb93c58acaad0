// Check admission and single placement at save time, and the periodic pass
// that keeps single-placement checks on eligible agents.
#include "placement/check_admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/check_registry.h"
#include "config/check_target.h"
#include "config/check_validate.h"
#include "config/synthetic_secrets.h"
#include "dialect/database.h"
#include "egress/client.h"
#include "store/store.h"

namespace vn::placement {
namespace {

bool placedKind(std::string_view addon) {
  const config::AddonSpec* spec = config::FindAddon(addon);
  return spec != nullptr && spec->placement == config::PlacementSingle;
}

// The address a host names without any lookup: an IPv4 or IPv6 literal, or
// one of the older numeric IPv4 spellings ("2130706433", "0177.0.0.1",
// "0x7f.1") that resolvers and the agents' dialers still read as an address.
std::optional<std::string> numericAddress(const std::string& host) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return host;
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  return std::nullopt;
}

// "localhost" and every name under it answer loopback by convention,
// whatever a resolver says.
bool localhostName(std::string name) {
  name = base::LowerASCII(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
}

}  // namespace

std::string admitHost(const base::Context& ctx, const TargetResolver& resolve, const std::string& field,
                      const std::string& host) {
  const std::string refused = field + ": target refused";
  if (std::optional<std::string> address = numericAddress(host)) {
    return egress::IsBlockedIP(*address) ? refused : "";
  }
  // A zone index or any other stray colon is no host name a check may name.
  if (localhostName(host) || host.find_first_of(":%") != std::string::npos) return refused;
  std::vector<std::string> addresses;
  try {
    base::Context limited = base::Context::WithTimeout(ctx, kTargetLookupLimit);
    addresses = resolve ? resolve(limited, host) : egress::SystemResolve(limited, host);
  } catch (const base::Error&) {
    return field + ": target could not be resolved";
  } catch (const std::exception&) {
    return field + ": target could not be resolved";
  }
  if (addresses.empty()) return field + ": target could not be resolved";
  // One private address among public ones is enough to refuse: the agent
  // may dial any of them.
  for (const std::string& a : addresses) {
    if (egress::IsBlockedIP(a)) return refused;
  }
  return "";
}

std::string admitTarget(const base::Context& ctx, const TargetResolver& resolve, const config::Check& check) {
  if (check.addon == "synthetic") {
    std::set<std::string> seen;
    for (const config::SyntheticHost& h : config::SyntheticHosts(check.with)) {
      if (!seen.insert(h.host).second) continue;
      if (std::string no = admitHost(ctx, resolve, h.field, h.host); !no.empty()) return no;
    }
    return "";
  }
  // The target first, then every other host the check sends to (the token
  // endpoint that receives the client secret); a later URL that does not
  // parse is answered once the hosts before it are admitted.
  config::ContactedHostList hosts = config::ContactedHosts(check.addon, check.with);
  for (const config::ContactedHost& h : hosts.hosts) {
    if (std::string no = admitHost(ctx, resolve, h.field, h.host); !no.empty()) return no;
  }
  return hosts.error;
}

std::vector<std::string> eligibleAgents(const std::vector<store::PlacementCandidate>& candidates,
                                        const std::string& kind, std::int64_t now) {
  const bool any_marked = std::any_of(candidates.begin(), candidates.end(),
                                      [](const store::PlacementCandidate& c) { return c.SinglePlacement; });
  std::vector<std::string> out;
  for (const store::PlacementCandidate& c : candidates) {
    if (any_marked && !c.SinglePlacement) continue;
    if (c.LastSeen == 0 || now - c.LastSeen > kPlacementLiveSeconds) continue;
    if (std::find(c.Addons.begin(), c.Addons.end(), kind) == c.Addons.end()) continue;
    out.push_back(c.Name);
  }
  return out;
}

std::string unplacedNote(const std::vector<store::PlacementCandidate>& candidates, const std::string& kind) {
  const bool any_marked = std::any_of(candidates.begin(), candidates.end(),
                                      [](const store::PlacementCandidate& c) { return c.SinglePlacement; });
  if (any_marked) return fmt::format("no live agent marked for single-placement checks reports {}; it runs once one does", kind);
  return fmt::format(
      "no live agent in this project reports {}; update an agent or enable the addon, and the check runs once one "
      "does",
      kind);
}

std::vector<std::string> placeSingle(store::Store& st, std::int64_t now, const std::string& project,
                                     config::Check& check, const config::Check* prior) {
  check.placement_note.clear();
  if (!placedKind(check.addon) || !check.sources.empty()) return {};
  // Sticky: a re-save without sources keeps the agent it runs on.
  if (prior != nullptr && prior->addon == check.addon && prior->sources.size() == 1) {
    check.sources = prior->sources;
    return {};
  }
  std::vector<store::PlacementCandidate> candidates;
  try {
    candidates = st.PlacementCandidates(project);
  } catch (const base::Error& e) {
    base::Log("single placement ({}/{}): {}", base::LogQuote(project), base::LogQuote(check.name),
              e.what());
    check.placement_note = "the nest could not read this project's agents; it tries again shortly";
    return {};
  }
  const std::vector<std::string> eligible = eligibleAgents(candidates, check.addon, now);
  if (std::optional<std::string> agent = config::PickPlacement(config::PlacementKey(check), eligible)) {
    check.sources = {*agent};
  } else {
    check.placement_note = unplacedNote(candidates, check.addon);
  }
  return {};
}

CheckRefusal checkAdmitted(const base::Context& ctx, store::Store& st, const TargetResolver& resolve, std::int64_t now,
                           const std::string& project, config::Check& check, const config::Check* prior) {
  CheckRefusal out;
  out.fields = config::LocalOnlyProblems(check, prior);
  if (!out.fields.empty()) return out;
  config::ApplyPlacement(check);
  out.fields = config::Validate(check);
  if (!out.fields.empty()) return out;
  out.problems = placeSingle(st, now, project, check, prior);
  if (!out.problems.empty()) return out;
  // No source gate is installed in this daemon: every named source passes.
  if (std::string no = admitTarget(ctx, resolve, check); !no.empty()) out.problems.push_back(std::move(no));
  return out;
}

void PlaceSingleChecks(const std::string& tenant_id, store::Store& st, std::int64_t now) {
  std::vector<store::ProjectCheck> checks;
  try {
    checks = st.SinglePlacementChecks();
  } catch (const base::Error& e) {
    base::Log("single placement (tenant {}): {}", tenant_id, e.what());
    return;
  }
  std::map<std::string, std::vector<store::PlacementCandidate>> candidates;
  for (const store::ProjectCheck& pc : checks) {
    auto it = candidates.find(pc.Project);
    if (it == candidates.end()) {
      try {
        it = candidates.emplace(pc.Project, st.PlacementCandidates(pc.Project)).first;
      } catch (const base::Error& e) {
        base::Log("single placement (tenant {}, {}): {}", tenant_id, base::LogQuote(pc.Project), e.what());
        continue;
      }
    }
    const config::Check& c = pc.Check;
    const std::vector<std::string> eligible = eligibleAgents(it->second, c.addon, now);
    if (c.sources.size() == 1 && std::find(eligible.begin(), eligible.end(), c.sources[0]) != eligible.end()) {
      continue;
    }
    std::vector<std::string> sources;
    std::string note;
    if (std::optional<std::string> agent = config::PickPlacement(config::PlacementKey(c), eligible)) {
      sources = {*agent};
    } else if (!c.sources.empty()) {
      continue;  // nowhere better to go: it stays where it is
    } else {
      note = unplacedNote(it->second, c.addon);
    }
    if (sources == c.sources && note == c.placement_note) continue;
    try {
      st.PlaceCheck(pc.Project, c.name, c.addon, c.sources, c.placement_note, sources, note, now);
    } catch (const base::Error& e) {
      base::Log("single placement (tenant {}, {}/{}): {}", tenant_id, base::LogQuote(pc.Project),
                base::LogQuote(c.name), e.what());
    }
  }
}

std::optional<std::int64_t> SinglePlacementDue(store::Store& st, std::int64_t now) {
  for (const config::AddonSpec& spec : config::Addons()) {
    if (spec.placement != config::PlacementSingle) continue;
    if (st.DB().QueryOne("SELECT 1 FROM checks WHERE addon = ? LIMIT 1", {spec.name})) return now;
  }
  return std::nullopt;
}

}  // namespace vn::placement
