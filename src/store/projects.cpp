// Projects: creation under the plan's maximum, the keyset-paged list with
// its counts, the rename that follows the project through every project
// table, and the configuration version every configuration write raises.
#include <string>
#include <vector>

#include "base/log.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/read_scope.h"
#include "store/projects.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "store/tenant_migrations.h"

namespace vn::store {

const base::Error ErrProjectExists = base::Error::Sentinel("store: project already exists");
const base::Error ErrSourceExists = base::Error::Sentinel("store: source already exists");
const base::Error ErrUnknownSource = base::Error::Sentinel("store: unknown source");

namespace {

constexpr int kDefaultProjectPage = 200;

}  // namespace

void StoreInternal::bumpProjectVersion(dialect::Tx& tx, std::string_view project) {
  dialect::ExecResult res = tx.Exec("UPDATE projects SET version = version + 1 WHERE name = ?", {project});
  if (res.rows_affected == 0) throw ErrUnknownProject;
  // An ingest group holds the sequence row from its read of the version to
  // its commit: waiting for it here means a group on any daemon either
  // commits before this change or reads the version it sets, never a
  // version from before with a commit after the change was answered.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  invalidateIngestCaches();
}

std::vector<std::string> StoreInternal::projectNames() {
  std::vector<std::string> names;
  for (const dialect::Row& r : db_->Query("SELECT name FROM projects ORDER BY name")) names.push_back(r.Text(0));
  return names;
}

void Store::CreateProject(std::string_view name, std::int64_t now) {
  const std::int64_t max_projects = internals().limitsNow().MaxProjects;
  dialect::Tx tx = db_->Begin();
  internals().lockProjectBestEffort(tx, name);
  // The sequence row orders concurrent creations, so the count below and
  // the insert see every project created before.
  dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
  if (max_projects > 0) {
    if (tx.QueryRow("SELECT COUNT(*) FROM projects").Int(0) >= max_projects) throw ErrQuotaExceeded;
  }
  try {
    tx.Exec("INSERT INTO projects (name, version, created_at) VALUES (?, 1, ?)", {name, now});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e)) throw ErrProjectExists;
    throw;
  }
  internals().inheritRelayEndpoint(tx, name, now);
  // A project of this name may have existed before, at the same version.
  internals().invalidateIngestCaches();
  tx.Commit();
}

ProjectPage Store::ListProjects(int limit, std::string_view after) {
  if (limit < 1) limit = kDefaultProjectPage;
  // Correlated counts keep a page's cost to its own projects.
  dialect::Rows rows = dialect::ReadScope::On(*db_).Query(
      "SELECT p.name, p.version, p.created_at, "
      "(SELECT COUNT(*) FROM sources s WHERE s.project = p.name), "
      "(SELECT COUNT(*) FROM rules r WHERE r.project = p.name), "
      "(SELECT COUNT(*) FROM alerts a WHERE a.project = p.name AND a.state <> 'resolved') "
      "FROM projects p WHERE p.name > ? ORDER BY p.name LIMIT ?",
      {after, static_cast<std::int64_t>(limit) + 1});
  ProjectPage page;
  for (const dialect::Row& r : rows) {
    if (page.Projects.size() == static_cast<std::size_t>(limit)) {
      page.Next = page.Projects.back().Name;
      break;
    }
    page.Projects.push_back({r.Text(0), r.Int(1), r.Int(3), r.Int(4), r.Int(5), r.Int(2)});
  }
  return page;
}

bool Store::RenameProject(std::string_view from, std::string_view to) {
  dialect::Tx tx = db_->Begin();
  if (tx.QueryOne("SELECT 1 FROM projects WHERE name = ?", {to})) throw ErrProjectExists;
  dialect::ExecResult res;
  try {
    res = tx.Exec("UPDATE projects SET name = ?, version = version + 1 WHERE name = ?", {to, from});
  } catch (const base::Error& e) {
    if (dialect_->IsUniqueViolation(&e)) throw ErrProjectExists;
    throw;
  }
  if (res.rows_affected == 0) return false;  // the destructor rolls back
  for (std::string_view table : projectTables()) {
    tx.Exec("UPDATE " + std::string(table) + " SET project = ? WHERE project = ?", {to, from});
  }
  internals().invalidateIngestCaches();
  tx.Commit();
  return true;
}

}  // namespace vn::store
