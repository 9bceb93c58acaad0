// What single placement reads and writes: a project's agent sources with
// the kinds they report and when they last sent, the checks of
// single-placement kinds, and the write that moves one such check.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "config/check_registry.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/checks.h"
#include "store/checks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// True only when the registry knows the kind and its spec asks for single placement; an unknown
// kind yields false.
bool placedKind(std::string_view addon) {
  const config::AddonSpec* spec = config::FindAddon(addon);
  return spec != nullptr && spec->placement == config::PlacementSingle;
}

}  // namespace

// The inner join keeps only sources that have an agent token. The left join gives a source with no
// activity row a LastSeen of 0, and a null addons_json leaves Addons empty.
std::vector<PlacementCandidate> Store::PlacementCandidates(std::string_view project) {
  std::vector<PlacementCandidate> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT s.name, s.single_placement, s.addons_json, a.last_seen_at FROM sources s "
           "JOIN source_agent_tokens t ON t.project = s.project AND t.name = s.name "
           "LEFT JOIN source_activity a ON a.project = s.project AND a.name = s.name "
           "WHERE s.project = ? ORDER BY s.name",
           {project})) {
    PlacementCandidate c;
    c.Name = r.Text(0);
    c.SinglePlacement = r.Int(1) != 0;
    if (std::optional<std::string> addons = r.OptText(2)) c.Addons = internal::decodeCheckSources(*addons);
    c.LastSeen = r.OptInt(3).value_or(0);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ProjectCheck> Store::SinglePlacementChecks() {
  std::vector<std::pair<std::string, std::string>> names;
  // The kind is decided by the registry and not by SQL, so every check row is read and filtered
  // here.
  for (const dialect::Row& r : db_->Query("SELECT project, name, addon FROM checks ORDER BY project, name")) {
    if (placedKind(r.Text(2))) names.emplace_back(r.Text(0), r.Text(1));
  }
  std::vector<ProjectCheck> out;
  for (const auto& [project, name] : names) {
    // Each match is read again in full through GetCheck. A check that vanished between the two
    // reads is skipped.
    if (std::optional<CheckInfo> c = GetCheck(project, name)) out.push_back({project, std::move(*c)});
  }
  return out;
}

bool Store::PlaceCheck(std::string_view project, std::string_view name, std::string_view addon,
                       const std::vector<std::string>& seen_sources, std::string_view seen_note,
                       const std::vector<std::string>& sources, std::string_view note, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  try {
    internals().lockProject(tx, project);
  } catch (const base::Error& e) {
    // An unknown project means there is nothing to place, so it returns false; any other error
    // propagates.
    if (e.Is(ErrUnknownProject)) return false;
    throw;
  }
  // The check is read only after both the project lock and the seq row lock are taken.
  Dialect().LockRow(tx, "seq", "id", dialect::Value(std::int64_t{1}));
  std::optional<dialect::Row> r = tx.QueryOne(
      "SELECT addon, sources_json, placement_note FROM checks WHERE project = ? AND name = ?", {project, name});
  // A member's edit since the pass read the check wins: the pass decides
  // again on its next round from what the member left.
  if (!r || r->Text(0) != addon || internal::decodeCheckSources(r->Text(1)) != seen_sources ||
      r->Text(2) != seen_note) {
    return false;
  }
  // Every target source must exist in the project. The first missing one returns false before
  // anything is written.
  for (const std::string& s : sources) {
    if (!tx.QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?", {project, s})) return false;
  }
  base::JsonValue list = base::JsonValue::Array();
  for (const std::string& s : sources) list.Push(base::JsonValue::String(s));
  // The project version is bumped only on the path that writes.
  internals().bumpProjectVersion(tx, project);
  // Only sources, note and updated_at change, so fields that a member edited, such as interval or
  // settings, keep their new values.
  tx.Exec("UPDATE checks SET sources_json = ?, placement_note = ?, updated_at = ? WHERE project = ? AND name = ?",
          {base::EncodeJSON(list, base::JsonForm::kStored), note, now, project, name});
  tx.Commit();
  // Waiting work is woken only after the commit.
  internals().wake();
  return true;
}

}  // namespace vn::store
