// A tenant store on both engines with the projects "web" and "api", the
// source "db" and the rule "errors" of "web", for the maintenance tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dialect/database.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/store_template.h"

namespace vn::store {

// 2023-11-14T22:13:20Z, a Tuesday.
inline constexpr std::int64_t kMaintNow = 1'700'000'000;

class MaintenanceStoreTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    SetUpFrom(vn::testing::MigratedStore("00000000000a1e52"));
    if (IsSkipped()) return;
    store_ = OpenTestStore(*Dialect(), TenantsRoot(), "00000000000a1e52");
    Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1), ('api', 1)");
    Exec("INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('web', 'db', 'h1', 1)");
    Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES "
         "('web', 'errors', '{\"name\":\"errors\",\"match\":{\"min_level\":400}}', 1, 1)");
  }
  void TearDown() override {
    if (store_) store_->Close();
    EngineTest::TearDown();
  }

  void Exec(const std::string& sql, std::initializer_list<dialect::Value> args = {}) { store_->DB().Exec(sql, args); }
  std::int64_t Int(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    return store_->DB().QueryRow(sql, args).Int(0);
  }

  // A project-wide one-off window in UTC from `start` to `end` (local texts).
  static MaintenanceInput OneOff(const std::string& start, const std::string& end) {
    MaintenanceInput in;
    in.name = "upgrade";
    in.timezone = "UTC";
    in.starts_at = start;
    in.ends_at = end;
    in.scope.project = true;
    return in;
  }
  // A project-wide recurring window in UTC.
  static MaintenanceInput Recurring(const std::string& start, std::int64_t minutes, const std::string& rrule) {
    MaintenanceInput in;
    in.name = "nightly";
    in.timezone = "UTC";
    in.starts_at = start;
    in.duration_minutes = minutes;
    in.rrule = rrule;
    in.scope.project = true;
    return in;
  }

  std::int64_t Rows(const std::string& id) {
    return Int("SELECT COUNT(*) FROM maintenance_occurrences WHERE window_id = ?", {id});
  }

  std::unique_ptr<Store> store_;
};

}  // namespace vn::store
