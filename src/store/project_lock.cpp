/*
 * Takes row locks on a project's row inside a transaction, so changes to one project wait for each
 * other. lockProject turns a missing row into ErrUnknownProject, and lockProjectBestEffort answers
 * whether it locked. lockProjectForBump locks as lockProjectBestEffort does, then also takes the
 * sequence row.
 */
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/read_scope.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

void StoreInternal::lockProject(dialect::Tx& tx, std::string_view project) {
  try {
    dialect_->LockRow(tx, "projects", "name", dialect::Value(project));
  } catch (const base::Error& e) {
    if (e.Is(dialect::ErrNoRows)) throw ErrUnknownProject;
    throw;
  }
}

bool Store::ProjectExists(std::string_view project) {
  return dialect::ReadScope::On(*db_)
      .QueryOne("SELECT 1 FROM projects WHERE name = ?", {dialect::Value(project)})
      .has_value();
}

bool StoreInternal::lockProjectBestEffort(dialect::Tx& tx, std::string_view project) {
  if (project.empty()) return false;
  try {
    dialect_->LockRow(tx, "projects", "name", dialect::Value(project));
  } catch (const base::Error& e) {
    // Tenant-wide objects may name no project row; they go unlocked.
    if (e.Is(dialect::ErrNoRows)) return false;
    throw;
  }
  return true;
}

void StoreInternal::lockProjectForBump(dialect::Tx& tx, std::string_view project) {
  // The sequence row is locked only after the project row, and not at all when that row is missing
  // or the name is empty.
  if (lockProjectBestEffort(tx, project)) dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
}

}  // namespace vn::store
