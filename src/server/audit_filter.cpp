/*
 * Decides which audit entries a member limited to some projects may read. shows first hides any
 * entry whose detail names a hidden project as a whole word; a word is a run of the bytes
 * auditWordByte accepts. Without a store nothing more is checked. With one, an entry about an
 * alert is judged by that alert's project while the alert is kept, a view action by the projects
 * the view names, and an incident action by the projects the incident touches. A lookup that finds
 * nothing leaves the entry shown, and any other store error is thrown to the caller.
 */
#include "server/audit_filter.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/integer.h"
#include "control/control.h"
#include "server/log_handlers_internal.h"
#include "store/alerts.h"
#include "store/incidents.h"
#include "store/logs.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The alert an entry is about: the whole detail of an "alert." action, the
// part after the first "/" of a detach ("INC-7/<alert>"); empty otherwise.
std::string_view alertOf(const control::AuditEntry& e) {
  // Every "alert." action carries the bare alert ID as its whole detail.
  if (e.Action.starts_with("alert.")) return e.Detail;
  if (e.Action == "incident.alerts.detach") {
    const std::size_t slash = e.Detail.find('/');
    // For "INC-7/<alert>" this returns everything after the first slash; a detach detail without a
    // slash yields empty, and then no alert decides.
    if (slash != std::string::npos) return std::string_view(e.Detail).substr(slash + 1);
  }
  return {};
}

// The project of the kept alert `id`; nullopt once it is gone.
std::optional<std::string> alertProject(store::Store& st, std::string_view id) {
  std::optional<store::AlertSnapshot> alert = st.Alert(id);
  if (!alert) return std::nullopt;
  return alert->Project;
}

// The projects incident `number` touches (its own and its related
// alerts'); nullopt when no incident has that number.
std::optional<std::vector<std::string>> incidentProjectsByNumber(store::Store& st, std::int64_t number) {
  store::IncidentRef ref;
  try {
    ref = st.IncidentByNumber(number);
  } catch (const base::Error& e) {
    // Only a missing incident becomes nullopt; other read errors are rethrown, as the header
    // promises.
    if (e.Is(store::ErrIncidentNotFound)) return std::nullopt;
    throw;
  }
  std::map<std::string, std::vector<std::string>> projects = st.IncidentProjects({ref.ID});
  // operator[] inserts an empty list when the map has no entry for the ID, so an incident that
  // touches no project yields an empty list, and showsIncident then hides it.
  return std::move(projects[ref.ID]);
}

}  // namespace

bool auditWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool auditNamesAny(std::string_view detail, const std::vector<std::string>& hidden) {
  for (const std::string& name : hidden) {
    if (name.empty()) continue;
    // The search restarts one byte past each hit rather than at its end, so overlapping and later
    // hits are tried: in "xapi api" the first "api" follows 'x' and fails, and the second matches.
    for (std::size_t at = detail.find(name); at != std::string_view::npos; at = detail.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      // Example: name "api" in "api-gateway" starts the detail, so the byte before is open, but
      // the '-' after it is a word byte, so this hit does not count.
      const bool open_before = at == 0 || !auditWordByte(static_cast<unsigned char>(detail[at - 1]));
      const bool open_after = end == detail.size() || !auditWordByte(static_cast<unsigned char>(detail[end]));
      if (open_before && open_after) return true;
    }
  }
  return false;
}

bool AuditFilter::shows(const control::AuditEntry& e) const {
  // The name check comes first because it needs no store and holds for every action.
  if (auditNamesAny(e.Detail, hidden)) return false;
  if (st == nullptr) return true;
  if (std::string_view alert = alertOf(e); !alert.empty()) {
    // An alert no longer kept decides nothing; the rules below still may.
    if (std::optional<std::string> project = alertProject(*st, alert); project && !access.Sees(*project)) {
      return false;
    }
  }
  // Only these three exact actions carry a view ID as their detail.
  if (e.Action == "view.create" || e.Action == "view.delete" || e.Action == "view.update") return showsView(e.Detail);
  if (e.Action.starts_with("incident.")) return showsIncident(e.Detail);
  return true;
}

bool AuditFilter::showsIncident(std::string_view detail) const {
  constexpr std::string_view kPrefix = "INC-";
  if (st == nullptr || !detail.starts_with(kPrefix)) return true;
  std::string_view digits = detail.substr(kPrefix.size());
  // The number ends at the first '/' or space: "INC-12/e1" and "INC-12 resolved" both give "12".
  digits = digits.substr(0, digits.find_first_of("/ "));
  std::optional<std::int64_t> number = base::ParseInteger<std::int64_t>(digits);
  // Details such as "INC-x" are left shown, as are details that do not start with "INC-".
  if (!number) return true;
  std::optional<std::vector<std::string>> projects = incidentProjectsByNumber(*st, *number);
  if (!projects) return true;
  for (const std::string& p : *projects) {
    if (access.Sees(p)) return true;
  }
  return false;
}

bool AuditFilter::showsView(std::string_view id) const {
  if (st == nullptr) return true;
  store::View v;
  try {
    v = st->GetView(id);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrViewNotFound)) return true;
    throw;
  }
  // unseenViewProject collects the projects the view names in its filters or its query that the
  // caller cannot see; the view is shown only when that list is empty.
  return internal::unseenViewProject([this](std::string_view p) { return access.Sees(p); }, v.Filters, v.Q).empty();
}

}  // namespace vn::server
