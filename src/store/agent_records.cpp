// What agents report about themselves on their source: their release and
// the check kinds (add-ons) they can run.
#include <set>
#include <string>

#include "base/json.h"
#include "dialect/database.h"
#include "store/store.h"

namespace vn::store {

void Store::RecordSourceAgentVersion(const SourceIdentity& source, std::string_view version) {
  db_->Exec("UPDATE sources SET agent_version = ? WHERE project = ? AND name = ?",
            {version, source.Project, source.Name});
}

std::map<std::string, std::string> Store::SourceAgentVersions(std::string_view project,
                                                              const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const std::string& name : names) {
    std::optional<dialect::Row> row =
        db_->QueryOne("SELECT agent_version FROM sources WHERE project = ? AND name = ?", {project, name});
    if (!row) continue;
    if (std::optional<std::string> version = row->OptText(0)) out[name] = std::move(*version);
  }
  return out;
}

void Store::RecordSourceAddons(const SourceIdentity& source, const std::vector<std::string>& addons) {
  // An agent that lists nothing keeps what it listed before.
  if (addons.empty()) return;
  base::JsonValue list = base::JsonValue::Array();
  for (const std::string& name : std::set<std::string>(addons.begin(), addons.end())) {
    list.Push(base::JsonValue::String(name));
  }
  db_->Exec("UPDATE sources SET addons_json = ? WHERE project = ? AND name = ?",
            {base::EncodeJSON(list, base::JsonForm::kStored), source.Project, source.Name});
}

}  // namespace vn::store
