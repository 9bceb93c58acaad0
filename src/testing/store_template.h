// The PostgreSQL template of fixtures whose tests start with one tenant's
// store open: that tenant's schema migrated once per test server, instead of
// once per test (the migrations are most of what such a test costs the
// server).
//
//   void SetUp() override {
//     SetUpFrom(vn::testing::MigratedStore("00000000000c4ec5"));
//     s_ = store::Store::OpenScope(Dialect()->OpenTenant(TenantsRoot(), "00000000000c4ec5"));  // finds it migrated
//   }
//
// Thread-safety: the description is built on each call and owned by the
// caller.
#pragma once

#include <string>

#include "testing/engines.h"

namespace vn::testing {

// Keyed by the tenant ID and the store migrations' texts, so a server kept
// across builds gets a new template when they change. The store's repairs
// that follow its migrations still run when the test opens it.
PostgresTemplate MigratedStore(const std::string& tenant_id);

}  // namespace vn::testing
