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
namespace {

// An error whose text is its cause's text followed by a detail, for the one
// message that names its subject after the fixed text.
class DetailedError final : public base::Error {
 public:
  DetailedError(const base::Error& cause, std::string_view detail)
      : base::Error(cause.Message() + ": " + std::string(detail), cause.Clone()) {}
  VN_ERROR_CLONE(DetailedError)
};

}  // namespace

base::Error OutsideRootError(std::string_view tenant_id) {
  return DetailedError(ErrTenantOutsideRoot, base::Quote(tenant_id));
}

}  // namespace internal
}  // namespace vn::dialect
