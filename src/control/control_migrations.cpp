/*
 * Gathers the control migrations from six per-feature lists, sorts them by version and asserts
 * that versions run 1, 2, 3 and onward with no gap or duplicate. The list is built once in a
 * function-local static, and KnownSchemaVersion reads its last entry.
 */
#include "control/control_migrations.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "control/control_migrations_internal.h"

namespace vn::control {
namespace {

std::vector<migrate::Migration> assembleControlMigrations() {
  std::vector<migrate::Migration> all;
  for (auto group :
       {internal::BaseMigrations, internal::ControlPlaneMigrations, internal::PairingMigrations,
        internal::OAuthMigrations, internal::StatusPageMigrations, internal::FleetMigrations}) {
    auto list = group();
    std::move(list.begin(), list.end(), std::back_inserter(all));
  }
  std::sort(all.begin(), all.end(), [](const migrate::Migration& a, const migrate::Migration& b) {
    return a.version < b.version;
  });
  // The control history has no gaps: version i sits at index i - 1.
  for (std::size_t i = 0; i < all.size(); ++i) {
    assert(all[i].version == static_cast<std::int64_t>(i + 1));
  }
  return all;
}

}  // namespace

const std::vector<migrate::Migration>& controlMigrations() {
  // A function-local static is initialized exactly once, even with concurrent first callers, so
  // the sort and check run a single time.
  static const std::vector<migrate::Migration> migrations = assembleControlMigrations();
  return migrations;
}

std::int64_t KnownSchemaVersion() { return controlMigrations().back().version; }

}  // namespace vn::control
