// The PostgreSQL template of fixtures whose tests start with the control
// database open: the control schema migrated and repaired once per test
// server, instead of once per test.
//
//   void SetUp() override {
//     SetUpFrom(vn::testing::MigratedControl());
//     control_ = control::Control::OpenWith(Dialect(), DataDir());  // finds it migrated
//   }
//
// Thread-safety: the template description is built once, on first use.
#pragma once

#include "testing/engines.h"

namespace vn::testing {

// Keyed by the control migrations' texts, so a server kept across builds
// gets a new template when they change. Lives as long as the process.
const PostgresTemplate& MigratedControl();

}  // namespace vn::testing
