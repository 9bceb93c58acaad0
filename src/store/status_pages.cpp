// Status pages and components: reads with derived states and grouping,
// writes with their caps, and the cascade on delete.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/object_cap.h"
#include "store/quota_error.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Sentinel errors that the functions below throw by value, for example when a lookup finds no row
// or a slug already belongs to another page.
const base::Error ErrStatusPageNotFound = base::Error::Sentinel("store: unknown status page");
const base::Error ErrStatusComponentNotFound = base::Error::Sentinel("store: unknown status component");
const base::Error ErrStatusSlugInUse = base::Error::Sentinel("store: status page slug already in use");
const base::Error ErrStatusPhaseNotFound = base::Error::Sentinel("store: unknown status phase");

// "operational" and any unknown string share rank 0, so they never count as worse than each other.
int StateRank(std::string_view state) {
  if (state == "maintenance") return 1;
  if (state == "degraded") return 2;
  if (state == "partial") return 3;
  if (state == "major") return 4;
  return 0;
}

// The comparison is strict: for equal ranks it returns false, so a caller that folds states keeps
// the one it saw first. For example, WorseState("partial", "degraded") is 3 > 2, which is true.
bool WorseState(std::string_view a, std::string_view b) { return StateRank(a) > StateRank(b); }

namespace {

// scanPage reads columns by position, so this list and its indexes must change together. Only
// logo_type is selected; the logo bytes are not.
constexpr char kPageColumns[] =
    "SELECT id, slug, title, description, visibility, timezone, ack_gate, ack_fallback_minutes, accent, "
    "support_url, logo_type, created_by, created_at, updated_at FROM status_pages";

// HasLogo comes from a non-empty logo_type. Components is left empty; pageWhere and
// ListStatusPages fill it in afterwards.
StatusPage scanPage(const dialect::Row& r) {
  StatusPage p;
  p.ID = r.Text(0);
  p.Slug = r.Text(1);
  p.Title = r.Text(2);
  p.Description = r.Text(3);
  p.Visibility = r.Text(4);
  p.Timezone = r.Text(5);
  p.AckGate = r.Int(6) != 0;
  p.AckFallbackMinutes = r.Int(7);
  p.Accent = r.Text(8);
  p.SupportURL = r.Text(9);
  p.HasLogo = !r.Text(10).empty();
  p.CreatedBy = r.Text(11);
  p.CreatedAt = r.Int(12);
  p.UpdatedAt = r.Int(13);
  return p;
}

// The id of the page holding the slug, when another page than `self` does.
bool slugTaken(dialect::Executor& q, std::string_view slug, std::string_view self) {
  // True when a page holds this slug and its id differs from `self`. Updates pass their own id, so
  // a page may keep its slug.
  std::optional<dialect::Row> r = q.QueryOne("SELECT id FROM status_pages WHERE slug = ?", {slug});
  return r && r->Text(0) != self;
}

// Writes one row per binding through the caller's executor, so the rows commit or roll back with
// the caller's transaction. Missing is never written.
void insertBindings(dialect::Executor& q, std::string_view component_id, const std::vector<StatusBinding>& bs) {
  for (const StatusBinding& b : bs) {
    q.Exec("INSERT INTO status_bindings (component_id, project, kind, target, impact) VALUES (?, ?, ?, ?, ?)",
           {component_id, b.Project, b.Kind, b.Target, b.Impact});
  }
}

// The rows a component owns outside its own table, in delete order.
constexpr const char* kComponentRows[] = {
    "DELETE FROM status_bindings WHERE component_id = ?",
    "DELETE FROM status_phases WHERE component_id = ?",
    "DELETE FROM report_components WHERE component_id = ?",
    "DELETE FROM maintenance_components WHERE component_id = ?",
};

}  // namespace

// Each multi-statement write below (delete of a page or component, create and update of a
// component) runs inside one of these transactions.
dialect::Tx StoreInternal::statusTx() { return db_->Begin(); }

// Takes an Executor, so it works on the database or inside an open transaction.
bool StoreInternal::statusComponentExists(dialect::Executor& q, std::string_view id) {
  return q.QueryOne("SELECT 1 FROM status_components WHERE id = ?", {id}).has_value();
}

bool Store::StatusComponentExists(std::string_view id) { return internals().statusComponentExists(*db_, id); }

// Builds a page's components in three reads and then regroups them. Components come ordered by
// position, created_at and id. Open, visible phases set each State to the worst rank among them.
// Bindings are attached in project, kind and target order. Every component starts as
// "operational", which is what it keeps when it has no open phase.
std::vector<StatusComponent> StoreInternal::statusComponents(std::string_view page_id) {
  std::vector<StatusComponent> read;
  for (const dialect::Row& r : db_->Query(
           "SELECT id, group_name, name, description, position, show_latency, created_at, updated_at "
           "FROM status_components WHERE page_id = ? ORDER BY position, created_at, id",
           {page_id})) {
    StatusComponent c;
    c.ID = r.Text(0);
    c.Group = r.Text(1);
    c.Name = r.Text(2);
    c.Description = r.Text(3);
    c.Position = r.Int(4);
    c.ShowLatency = r.Int(5) != 0;
    c.CreatedAt = r.Int(6);
    c.UpdatedAt = r.Int(7);
    read.push_back(std::move(c));
  }
  // A page with no components returns here and skips the phase and binding queries.
  if (read.empty()) return read;
  // Maps a component id to its index in `read`, so phase and binding rows can be joined without a
  // query per component.
  std::map<std::string, std::size_t, std::less<>> at;
  for (std::size_t i = 0; i < read.size(); ++i) at.emplace(read[i].ID, i);
  for (const dialect::Row& r : db_->Query(
           "SELECT p.component_id, p.state FROM status_phases p JOIN status_components c ON c.id = p.component_id "
           "WHERE c.page_id = ? AND p.ended_at IS NULL AND p.hidden = 0",
           {page_id})) {
    auto it = at.find(r.Text(0));
    // Skips a row whose component_id is not among the components just read.
    if (it == at.end()) continue;
    std::string state = r.Text(1);
    // Several open phases fold to the worst one. An open "maintenance" (1) and an open "degraded"
    // (2) give "degraded".
    if (WorseState(state, read[it->second].State)) read[it->second].State = std::move(state);
  }
  for (const dialect::Row& r : db_->Query(
           "SELECT b.component_id, b.project, b.kind, b.target, b.impact FROM status_bindings b "
           "JOIN status_components c ON c.id = b.component_id WHERE c.page_id = ? "
           "ORDER BY b.project, b.kind, b.target",
           {page_id})) {
    auto it = at.find(r.Text(0));
    if (it == at.end()) continue;
    // Missing is always false on a read; callers set it when they answer.
    read[it->second].Bindings.push_back({r.Text(1), r.Text(2), r.Text(3), r.Text(4), false});
  }
  // A group stands where its first component falls; later members join it.
  // The rank of each component's group is taken before anything moves: a
  // moved-from component's empty group would pass for the ungrouped one.
  std::map<std::string_view, std::size_t, std::less<>> first_of_group;
  std::vector<std::size_t> rank(read.size());
  // The emplace leaves an existing entry alone, so every member of a group gets the index of that
  // group's first member. Groups X, "", X, Y, "" give ranks 0, 1, 0, 3, 1. The empty group is
  // ranked like any other name.
  for (std::size_t i = 0; i < read.size(); ++i) rank[i] = first_of_group.emplace(read[i].Group, i).first->second;
  std::vector<std::size_t> order(read.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort keeps position order inside each group. The ranks above give the order 0, 2,
  // 1, 4, 3.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  std::vector<StatusComponent> out;
  out.reserve(read.size());
  for (std::size_t i : order) out.push_back(std::move(read[i]));
  return out;
}

// Reads the whole page and scans it for the id. It throws ErrStatusComponentNotFound when the
// component is not on this page, even if it exists on another page. Callers rely on this as a
// check that the component belongs to the page.
StatusComponent StoreInternal::statusComponent(std::string_view page_id, std::string_view component_id) {
  for (StatusComponent& c : statusComponents(page_id)) {
    if (c.ID == component_id) return std::move(c);
  }
  throw ErrStatusComponentNotFound;
}

namespace {

// `cond` is pasted into the SQL text and only `arg` is bound, so callers pass fixed conditions. A
// missing row throws before any component is read.
StatusPage pageWhere(StoreInternal& si, dialect::Database& db, std::string_view cond, std::string_view arg) {
  std::optional<dialect::Row> r = db.QueryOne(std::string(kPageColumns) + " WHERE " + std::string(cond), {arg});
  if (!r) throw ErrStatusPageNotFound;
  StatusPage p = scanPage(*r);
  p.Components = si.statusComponents(p.ID);
  return p;
}

}  // namespace

StatusPage Store::GetStatusPage(std::string_view id) { return pageWhere(internals(), *db_, "id = ?", id); }

StatusPage Store::StatusPageBySlug(std::string_view slug) { return pageWhere(internals(), *db_, "slug = ?", slug); }

// Pages come in slug order. Components are read in a second pass, one statusComponents call per
// page.
std::vector<StatusPage> Store::ListStatusPages() {
  std::vector<StatusPage> out;
  for (const dialect::Row& r : db_->Query(std::string(kPageColumns) + " ORDER BY slug")) out.push_back(scanPage(r));
  for (StatusPage& p : out) p.Components = internals().statusComponents(p.ID);
  return out;
}

// The slug is checked before the insert. The id is 12 random hex characters. Any incoming
// components and logo flag are dropped; components are added later through CreateStatusComponent.
StatusPage Store::CreateStatusPage(StatusPage page, std::int64_t now) {
  if (slugTaken(*db_, page.Slug, "")) throw ErrStatusSlugInUse;
  page.ID = base::RandomHex(12);
  page.CreatedAt = now;
  page.UpdatedAt = now;
  page.HasLogo = false;
  page.Components.clear();
  try {
    internals().insertUnderCap(
        "",
        "INSERT INTO status_pages (id, slug, title, description, visibility, timezone, ack_gate, "
        "ack_fallback_minutes, accent, support_url, created_by, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {page.ID, page.Slug, page.Title, page.Description, page.Visibility, page.Timezone,
         std::int64_t{page.AckGate ? 1 : 0}, page.AckFallbackMinutes, page.Accent, page.SupportURL, page.CreatedBy,
         now, now},
        statusPagesCap());
  } catch (const base::Error& e) {
    // A concurrent write took the slug between the look above and the
    // insert: the slug's unique key refuses it.
    if (dialect_->IsUniqueViolation(&e) && slugTaken(*db_, page.Slug, "")) throw ErrStatusSlugInUse;
    // Any other failure, including a unique violation that is not about the slug, is rethrown as
    // it is.
    throw;
  }
  return page;
}

StatusPage Store::UpdateStatusPage(const StatusPage& page, std::int64_t now) {
  // The page's own id is passed as `self`, so saving the current slug unchanged is not a conflict.
  if (slugTaken(*db_, page.Slug, page.ID)) throw ErrStatusSlugInUse;
  std::int64_t changed = 0;
  try {
    changed = db_->Exec("UPDATE status_pages SET slug = ?, title = ?, description = ?, visibility = ?, timezone = ?, "
                        "ack_gate = ?, ack_fallback_minutes = ?, accent = ?, support_url = ?, updated_at = ? "
                        "WHERE id = ?",
                        {page.Slug, page.Title, page.Description, page.Visibility, page.Timezone,
                         std::int64_t{page.AckGate ? 1 : 0}, page.AckFallbackMinutes, page.Accent, page.SupportURL,
                         now, page.ID})
                  .rows_affected;
  } catch (const base::Error& e) {
    // A concurrent write can take the slug after the check above, and the unique key then refuses
    // this update. That case is reported as ErrStatusSlugInUse, like the check.
    if (dialect_->IsUniqueViolation(&e) && slugTaken(*db_, page.Slug, page.ID)) throw ErrStatusSlugInUse;
    throw;
  }
  // Zero rows updated means no page has this id. The fresh read afterwards returns the stored
  // values with components and derived state.
  if (changed == 0) throw ErrStatusPageNotFound;
  return GetStatusPage(page.ID);
}

// The read first throws ErrStatusPageNotFound before any transaction opens, and its snapshot is
// what the caller gets back. Dependent rows are deleted while status_components still exist,
// because the subselect finds the page's components through them. Only then are the components and
// the page deleted, all in one commit.
StatusPage Store::DeleteStatusPage(std::string_view id) {
  StatusPage before = GetStatusPage(id);
  dialect::Tx tx = internals().statusTx();
  for (const char* table : {"status_bindings", "status_phases", "report_components", "maintenance_components"}) {
    tx.Exec(fmt::format("DELETE FROM {} WHERE component_id IN (SELECT id FROM status_components WHERE page_id = ?)",
                        table),
            {id});
  }
  tx.Exec("DELETE FROM status_components WHERE page_id = ?", {id});
  tx.Exec("DELETE FROM status_pages WHERE id = ?", {id});
  tx.Commit();
  return before;
}

StatusComponent Store::CreateStatusComponent(std::string_view page_id, StatusComponent c, std::int64_t now) {
  if (!db_->QueryOne("SELECT 1 FROM status_pages WHERE id = ?", {page_id})) throw ErrStatusPageNotFound;
  c.ID = base::RandomHex(12);
  c.CreatedAt = now;
  c.UpdatedAt = now;
  {
    dialect::Tx tx = internals().statusTx();
    // Counted under the same lock as the tenant's other caps, inside the
    // insert's transaction: two creations racing at 99 cannot both pass.
    dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
    // The count and the highest position come from the same read under the lock.
    dialect::Row r = tx.QueryRow("SELECT COUNT(*), COALESCE(MAX(position), -1) FROM status_components WHERE page_id = ?",
                                 {page_id});
    const std::int64_t count = r.Int(0);
    // With 100 components already on the page, the next create fails with a QuotaError that names
    // max_components_per_status_page.
    if (count >= kMaxComponentsPerStatusPage) {
      throw QuotaError("max_components_per_status_page",
                       fmt::format("a status page may hold at most {} components and {} exist",
                                   kMaxComponentsPerStatusPage, count));
    }
    // A negative position appends after the current last. On an empty page COALESCE gives -1, so
    // the first component gets position 0.
    if (c.Position < 0) c.Position = r.Int(1) + 1;
    tx.Exec("INSERT INTO status_components (id, page_id, group_name, name, description, position, show_latency, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {c.ID, page_id, c.Group, c.Name, c.Description, c.Position, std::int64_t{c.ShowLatency ? 1 : 0}, now,
             now});
    insertBindings(tx, c.ID, c.Bindings);
    tx.Commit();
  }
  // The component is read back so the result carries the derived state and the stored bindings in
  // their read order.
  return internals().statusComponent(page_id, c.ID);
}

StatusComponent Store::UpdateStatusComponent(std::string_view page_id, StatusComponent c, std::int64_t now) {
  // Throws when the component is not on this page, before anything is written. A negative Position
  // keeps the stored one.
  StatusComponent stored = internals().statusComponent(page_id, c.ID);
  if (c.Position < 0) c.Position = stored.Position;
  dialect::Tx tx = internals().statusTx();
  tx.Exec("UPDATE status_components SET group_name = ?, name = ?, description = ?, position = ?, show_latency = ?, "
          "updated_at = ? WHERE id = ? AND page_id = ?",
          {c.Group, c.Name, c.Description, c.Position, std::int64_t{c.ShowLatency ? 1 : 0}, now, c.ID, page_id});
  // Bindings are replaced as a whole: the old rows go and the new set is inserted in the same
  // transaction. An empty Bindings list leaves the component with none.
  tx.Exec("DELETE FROM status_bindings WHERE component_id = ?", {c.ID});
  insertBindings(tx, c.ID, c.Bindings);
  tx.Commit();
  return internals().statusComponent(page_id, c.ID);
}

void Store::DeleteStatusComponent(std::string_view page_id, std::string_view component_id) {
  // This call checks only that the component exists on this page; the component itself is not
  // used.
  internals().statusComponent(page_id, component_id);
  dialect::Tx tx = internals().statusTx();
  // Rows the component owns in other tables go first, then the component row, all in one commit.
  for (const char* stmt : kComponentRows) tx.Exec(stmt, {component_id});
  tx.Exec("DELETE FROM status_components WHERE id = ? AND page_id = ?", {component_id, page_id});
  tx.Commit();
}

StatusPage Store::SetStatusPageLogo(std::string_view page_id, const std::vector<std::uint8_t>& logo,
                                    std::string_view media_type, std::int64_t now) {
  // An empty media_type clears the logo: the bytes become NULL and the stored type is empty, so
  // HasLogo reads false afterwards.
  dialect::Value bytes = media_type.empty() ? dialect::Value(std::nullopt) : dialect::Value(dialect::Bytes(logo));
  if (db_->Exec("UPDATE status_pages SET logo = ?, logo_type = ?, updated_at = ? WHERE id = ?",
                {bytes, media_type, now, page_id})
          .rows_affected == 0) {
    throw ErrStatusPageNotFound;
  }
  return GetStatusPage(page_id);
}

std::pair<std::vector<std::uint8_t>, std::string> Store::StatusPageLogo(std::string_view page_id) {
  std::optional<dialect::Row> r = db_->QueryOne("SELECT logo, logo_type FROM status_pages WHERE id = ?", {page_id});
  if (!r) throw ErrStatusPageNotFound;
  std::string type = r->Text(1);
  // With no stored type there is no logo, so both the bytes and the type come back empty. A NULL
  // blob alongside a type also gives empty bytes.
  if (type.empty()) return {};
  return {r->OptBlob(0).value_or(dialect::Bytes{}), type};
}

// Lists the distinct projects named by the component's bindings, sorted. An unknown id gives an
// empty list, not an error.
std::vector<std::string> Store::ComponentProjects(std::string_view component_id) {
  std::vector<std::string> out;
  for (const dialect::Row& r :
       db_->Query("SELECT DISTINCT project FROM status_bindings WHERE component_id = ? ORDER BY project",
                  {component_id})) {
    out.push_back(r.Text(0));
  }
  return out;
}

}  // namespace vn::store
