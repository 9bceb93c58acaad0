// The start-up steps between opening the control database and serving:
// the tenant-store manager, its open-store ceiling, the master key that
// seals secrets at rest, the refusal to run keyless over sealed data, and
// the daemon's liveness row where daemons may share the database.
//
//   std::unique_ptr<control::Manager> m = newTenantManager(settings, control);
//   applyScopeCeiling(control, *m, settings.max_open_tenants);
//   installSecretKey(settings, control, *m);   // throws a refusal of the key
//   std::unique_ptr<control::DaemonLiveness> live = newLiveness(settings, control);
//
// Runs on the start-up thread before anything is served.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/settings.h"

namespace vn::control {
class Control;
class DaemonLiveness;
class Manager;
}  // namespace vn::control

namespace vn::daemon {

// The manager over <data dir>/tenants, with the plan quota resolver, the
// self-hosted test and the registration check of `control`, which must
// outlive it.
std::unique_ptr<control::Manager> newTenantManager(const Settings& s, control::Control& control);

// Sets the open-store ceiling from --max-open-tenants: -1 derives it from
// PostgreSQL's connection limits (none on SQLite), a positive value is taken
// as it is, 0 means no ceiling (ParseSettings refuses anything lower). Logs
// the ceiling chosen.
void applyScopeCeiling(control::Control& control, control::Manager& manager, std::int64_t flag);

// Checks and installs --secret-key: under 16 bytes is refused
// (ErrSecretKeyTooShort), under 32 warned about. Without a key, refuses
// (errSealedWithoutKey) when a local tenant store holds sealed secrets,
// naming the tenant, or the control database holds sealed relay secrets. Throws "secret key: ..." when the manager cannot
// install the key. Each refusal is logged first.
void installSecretKey(const Settings& s, control::Control& control, control::Manager& manager);

// This daemon's liveness over `control` (which must outlive it) on
// PostgreSQL, where other daemons may share the database; null on SQLite,
// whose data directory one daemon owns. Not recorded before its first beat.
std::unique_ptr<control::DaemonLiveness> newLiveness(const Settings& s, control::Control& control);

}  // namespace vn::daemon
