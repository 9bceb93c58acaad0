/*
 * Reads the PostgreSQL server's max_connections and superuser_reserved_connections settings as
 * ConnectionLimits, and refuses with ErrNotPostgres on any other dialect, before any query runs.
 */
#include "control/control.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {

const base::Error ErrNotPostgres = base::Error::Sentinel("control: not a PostgreSQL control plane");

ConnectionLimits Control::ServerConnectionLimits() {
  if (dialect_->Name() != "postgres") throw ErrNotPostgres;
  dialect::Row r = db_->QueryRow(
      "SELECT CAST(current_setting('max_connections') AS INTEGER), "
      "CAST(current_setting('superuser_reserved_connections') AS INTEGER)");
  return ConnectionLimits{r.Int(0), r.Int(1)};
}

}  // namespace vn::control
