#include <string>

#include "base/format.h"
#include "dialect/dialect_internal.h"

namespace vn::dialect {

const base::Error ErrTenantOutsideRoot =
    base::Error::Sentinel("dialect: tenant storage resolved outside the tenants root");
const base::Error ErrBackupNotOwnedByDaemon = base::Error::Sentinel(
    "postgres backups are not owned by the daemon; use pg_dump, pg_basebackup, or provider snapshots");
const base::Error ErrInvalidPostgresConfig = base::Error::Sentinel("invalid PostgreSQL connection configuration");

namespace internal {
base::Error OutsideRootError(std::string_view tenant_id) {
  return base::WithDetail(ErrTenantOutsideRoot, base::Quote(tenant_id));
}

}  // namespace internal
}  // namespace vn::dialect
