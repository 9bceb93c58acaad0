// The incidents a status page lists, read for the public page and embeds.
#include "store/page_incidents.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dialect/database.h"
#include "store/store.h"

namespace vn::store {
namespace {

// An entry's time is occurred_at when it is nonzero, else created_at, and the same expression is
// used for selecting and for ordering.
constexpr char kAt[] = "CASE WHEN occurred_at <> 0 THEN occurred_at ELSE created_at END";

// Takes up to limit public entries, newest first, and stops at the first one whose title and
// content would push the running byte total past PageIncidentHTMLMax. The newest entry is always
// kept even when it alone is over the cap, and then the list is flipped to oldest first.
std::vector<PageUpdate> pageUpdates(dialect::Database& db, const std::string& report_id, std::int64_t limit) {
  std::vector<PageUpdate> out;
  std::int64_t bytes = 0;
  for (const dialect::Row& r : db.Query(
           std::string("SELECT title, content_html, entry_type, stage, ") + kAt +
               " FROM report_entries WHERE report_id = ? AND visibility = 'public' ORDER BY " + kAt +
               " DESC, id DESC LIMIT ?",
           {report_id, limit})) {
    // A resolution entry shows the stage "resolved" whatever its stage column holds.
    PageUpdate u{r.Text(0), r.Text(1), r.Text(2) == "resolution" ? "resolved" : r.Text(3), r.Int(4)};
    const std::int64_t size = static_cast<std::int64_t>(u.Title.size() + u.ContentHTML.size());
    // Stops rather than skips, so no older entry is shown once a newer one has been left out.
    if (!out.empty() && bytes + size > PageIncidentHTMLMax) break;
    bytes += size;
    out.push_back(std::move(u));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The stage comes from the latest public entry that is a resolution or has a stage set, and is ""
// when there is none.
std::string pageStage(dialect::Database& db, const std::string& report_id) {
  std::optional<dialect::Row> r = db.QueryOne(
      std::string("SELECT entry_type, stage FROM report_entries WHERE report_id = ? AND visibility = 'public' AND "
                  "(entry_type = 'resolution' OR stage <> '') ORDER BY ") +
          kAt + " DESC, id DESC LIMIT 1",
      {report_id});
  if (!r) return "";
  return r->Text(0) == "resolution" ? "resolved" : r->Text(1);
}

// The join yields one row per report and component pair. Only reports shown on status pages,
// without a view password, that are open or were resolved (with close_reason 'resolved') at or
// after since, and that have a public entry, are kept.
std::vector<PageIncident> pageIncidents(dialect::Database& db, std::string_view page_id, std::int64_t since,
                                        std::string_view uuid, std::int64_t limit) {
  std::string sql =
      "SELECT r.id, r.public_uuid, r.title, r.state, r.started_at, r.resolved_at, rc.component_id, rc.impact "
      "FROM reports r JOIN report_components rc ON rc.report_id = r.id "
      "JOIN status_components s ON s.id = rc.component_id "
      "WHERE s.page_id = ? AND r.status_page <> 0 AND r.view_password_hash = '' AND (r.state = 'open' OR "
      "(r.state = 'resolved' AND r.close_reason = 'resolved' AND r.resolved_at >= ?)) AND EXISTS (SELECT 1 FROM "
      "report_entries e WHERE e.report_id = r.id AND e.visibility = 'public')";
  std::vector<dialect::Value> args{page_id, since};
  if (!uuid.empty()) {
    sql += " AND r.public_uuid = ?";
    args.emplace_back(uuid);
  }
  // Ordering by created_at and then by id keeps each report's rows next to each other, which the
  // grouping below relies on.
  sql += " ORDER BY r.created_at DESC, r.id, rc.component_id";
  std::vector<std::string> ids;
  std::vector<PageIncident> out;
  for (const dialect::Row& r : db.Query(sql, std::span<const dialect::Value>(args))) {
    const std::string id = r.Text(0);
    if (ids.empty() || ids.back() != id) {
      ids.push_back(id);
      // Stage and Updates are filled in after the loop, and ids[i] stays aligned with out[i]
      // because both are pushed together.
      out.push_back({r.Text(1), r.Text(2), r.Text(3), "", r.Int(4), r.Int(5), {}, {}});
    }
    // Impacts maps a component ID to its impact, one entry per joined row.
    out.back().Impacts[r.Text(6)] = r.Text(7);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].Updates = pageUpdates(db, ids[i], limit);
    out[i].Stage = pageStage(db, ids[i]);
  }
  return out;
}

}  // namespace

// Each incident carries only its newest update, and the list is re-sorted by StartedAt, newest
// first. The stable sort keeps the query's created_at order among equal start times.
std::vector<PageIncident> PageIncidents(Store& st, std::string_view page_id, std::int64_t since) {
  std::vector<PageIncident> out = pageIncidents(st.DB(), page_id, since, "", 1);
  std::stable_sort(out.begin(), out.end(),
                   [](const PageIncident& a, const PageIncident& b) { return a.StartedAt > b.StartedAt; });
  return out;
}

std::optional<PageIncident> PageIncidentByUUID(Store& st, std::string_view page_id, std::string_view public_uuid) {
  // An empty UUID would skip the UUID filter and match every incident, so it is answered with
  // nullopt before any query runs.
  if (public_uuid.empty()) return std::nullopt;
  // A since of 0 admits any resolved incident whatever its age, and up to PageIncidentUpdateMax
  // updates are loaded.
  std::vector<PageIncident> out = pageIncidents(st.DB(), page_id, 0, public_uuid, PageIncidentUpdateMax);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

}  // namespace vn::store
