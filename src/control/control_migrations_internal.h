// The control migrations, one list per owning feature, assembled into
// controlMigrations() (control_migrations.h). A feature's list names only its
// own versions; the assembly sorts and checks the whole.
//
// Thread-safety: each function builds a fresh list; callable from any thread.
#pragma once

#include <vector>

#include "migrate/migration.h"

namespace vn::control::internal {

// Versions 1 to 18: the schema's first history on SQLite, and on PostgreSQL
// seventeen no-ops and the baseline that builds the whole schema at 18.
std::vector<migrate::Migration> BaseMigrations();

// Accounts, sessions, tenants, memberships, project grants, custom roles,
// owed departures, the due records and the daemons sharing a database:
// versions 20, 21, 24, 26, 29, 30, 35, 36, 37, 38 and 41.
std::vector<migrate::Migration> ControlPlaneMigrations();

// Pairing, the hosted side of the relay and the push device registry:
// versions 19, 22, 25, 39 and 40.
std::vector<migrate::Migration> PairingMigrations();

// The OAuth authorization-server store: version 27.
std::vector<migrate::Migration> OAuthMigrations();

// Status-page registries: versions 28, 31 and 32.
std::vector<migrate::Migration> StatusPageMigrations();

// The probe fleet: versions 23, 33 and 34.
std::vector<migrate::Migration> FleetMigrations();

}  // namespace vn::control::internal
