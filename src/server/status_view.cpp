// The caller's view of status pages and the JSON forms the status-page
// routes share.
#include "server/status_view.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "authz/visibility.h"
#include "base/error.h"
#include "control/project_access.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "store/checks.h"
#include "store/rules.h"
#include "store/store.h"

namespace vn::server::internal {

// Returns true when there is no error; otherwise it writes the whole reply itself, 404 when the
// page is unknown and the storage-failure refusal for any other error, so on false the caller only
// has to return.
bool statusPageFound(http::ResponseWriter& w, const base::Error* err) {
  if (err == nullptr) return true;
  if (err->Is(store::ErrStatusPageNotFound)) {
    httpx::WriteError(w, 404, "unknown status page");
  } else {
    refuseStorageFailure(w, "read status page", *err);
  }
  return false;
}

// Only callers with limited project access are changed: each component keeps just the bindings
// whose project they may see. Components themselves are never removed, even when this leaves one
// with no bindings.
store::StatusPage pageForCaller(const http::Request& r, store::StatusPage page) {
  if (!httpx::ProjectAccessFromContext(r).Limited) return page;
  for (store::StatusComponent& c : page.Components) {
    c.Bindings = authz::filterByProject(r, std::move(c.Bindings), [](const store::StatusBinding& b) { return b.Project; });
  }
  return page;
}

std::vector<store::StatusPhase> phasesForCaller(const http::Request& r, store::Store& st,
                                                std::vector<store::StatusPhase> phases,
                                                const store::StatusComponent& component) {
  // Unlimited callers get every phase back untouched, and the store is not asked for phase
  // projects at all.
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  if (!access.Limited) return phases;
  // One lookup maps phase IDs to their projects for the whole list, rather than one read per
  // phase.
  const std::map<std::string, std::string> projects = st.PhaseProjects(phases);
  const bool hides_binding = std::any_of(component.Bindings.begin(), component.Bindings.end(),
                                         [&](const store::StatusBinding& b) { return !access.Sees(b.Project); });
  // A phase found in the map is dropped only when its project is non-empty and unseen; one mapped
  // to an empty project stays. Example: bindings in projects a and b, caller sees only a; a rule
  // phase absent from the map is dropped, while a phase of any other origin absent from the map
  // stays.
  std::erase_if(phases, [&](const store::StatusPhase& p) {
    auto it = projects.find(p.ID);
    if (it != projects.end()) return !it->second.empty() && !access.Sees(it->second);
    // A rule phase whose alert is gone may stand for a binding the caller
    // does not see; it stays only when every binding is visible.
    return p.Origin == "rule" && hides_binding;
  });
  return phases;
}

// A component with no bound project passes only for callers without limited access; otherwise it
// passes when `accepts` takes any one of its projects.
bool componentAllowed(const http::Request& r, store::Store& st, std::string_view component_id,
                      const std::function<bool(std::string_view)>& accepts) {
  const std::vector<std::string> projects = st.ComponentProjects(component_id);
  if (projects.empty()) return !httpx::ProjectAccessFromContext(r).Limited;
  return std::any_of(projects.begin(), projects.end(), [&](const std::string& p) { return accepts(p); });
}

// The predicate owns its copy of the name, so it stays valid after the argument is gone, and it
// matches only that exact project.
std::function<bool(std::string_view)> inProject(std::string project) {
  return [project = std::move(project)](std::string_view p) { return p == project; };
}

// Sets `Missing` fresh on every binding with one store read each: a check counts as missing when
// it is absent or has no alert rule, and any kind other than "check" is looked up as a rule.
void markMissing(store::Store& st, std::vector<store::StatusBinding>& bindings) {
  for (store::StatusBinding& b : bindings) {
    if (b.Kind == "check") {
      std::optional<store::CheckInfo> check = st.GetCheck(b.Project, b.Target);
      b.Missing = !check || check->AlertRule.empty();
    } else {
      b.Missing = !st.GetRule(b.Project, b.Target).has_value();
    }
  }
}

void withBindingState(store::Store& st, store::StatusPage& page) {
  for (store::StatusComponent& c : page.Components) markMissing(st, c.Bindings);
}

// The "missing" key is written only for missing bindings, so a present binding carries no such key
// rather than false.
base::JsonValue componentJSON(const store::StatusComponent& c) {
  using base::JsonValue;
  JsonValue bindings = JsonValue::Array();
  bindings.Reserve(c.Bindings.size());
  for (const store::StatusBinding& b : c.Bindings) {
    JsonValue o = JsonValue::Object({{"project", JsonValue::String(b.Project)},
                                     {"kind", JsonValue::String(b.Kind)},
                                     {"target", JsonValue::String(b.Target)},
                                     {"impact", JsonValue::String(b.Impact)}});
    if (b.Missing) o.Add("missing", JsonValue::Bool(true));
    bindings.Push(std::move(o));
  }
  return JsonValue::Object({{"id", JsonValue::String(c.ID)},
                            {"group", JsonValue::String(c.Group)},
                            {"name", JsonValue::String(c.Name)},
                            {"description", JsonValue::String(c.Description)},
                            {"position", JsonValue::Int(c.Position)},
                            {"show_latency", JsonValue::Bool(c.ShowLatency)},
                            {"state", JsonValue::String(c.State)},
                            {"bindings", std::move(bindings)},
                            {"created_at", JsonValue::Int(c.CreatedAt)},
                            {"updated_at", JsonValue::Int(c.UpdatedAt)}});
}

// "ended_at", "origin_ref" and "created_by" are left out when unset or empty, while "hidden" and
// both timestamps are always written.
base::JsonValue phaseJSON(const store::StatusPhase& p) {
  using base::JsonValue;
  JsonValue o = JsonValue::Object({{"id", JsonValue::String(p.ID)},
                                   {"state", JsonValue::String(p.State)},
                                   {"started_at", JsonValue::Int(p.StartedAt)}});
  if (p.EndedAt) o.Add("ended_at", JsonValue::Int(*p.EndedAt));
  o.Add("origin", JsonValue::String(p.Origin));
  if (!p.OriginRef.empty()) o.Add("origin_ref", JsonValue::String(p.OriginRef));
  o.Add("hidden", JsonValue::Bool(p.Hidden));
  if (!p.CreatedBy.empty()) o.Add("created_by", JsonValue::String(p.CreatedBy));
  o.Add("created_at", JsonValue::Int(p.CreatedAt));
  o.Add("updated_at", JsonValue::Int(p.UpdatedAt));
  return o;
}

}  // namespace vn::server::internal
