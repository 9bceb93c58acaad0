// A tenant store on both engines with the projects "web" and "api", and
// builders of schedules, rules and overrides, for the on-call store tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/oncall.h"
#include "dialect/database.h"
#include "store/oncall.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/store_template.h"

namespace vn::store {

// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kOnCallNow = 1'700'000'000;

// Unix seconds of a UTC reading.
inline std::int64_t UtcAt(int y, unsigned mo, unsigned d, int h, int mi) {
  using namespace std::chrono;
  return sys_seconds{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi}}.time_since_epoch().count();
}

// One layer rotating `who` through `shift_minutes` shifts from `start`.
inline config::OnCallLayer Rotation(std::vector<std::string> who, std::int64_t start, std::int64_t shift_minutes,
                                    std::string name = "") {
  config::OnCallLayer l;
  l.name = std::move(name);
  l.participants = std::move(who);
  l.rotation_start = start;
  l.shift_minutes = shift_minutes;
  return l;
}

inline config::OnCallSchedule Schedule(std::string name, std::vector<config::OnCallLayer> layers,
                                       std::string timezone = "") {
  config::OnCallSchedule s;
  s.name = std::move(name);
  s.timezone = std::move(timezone);
  s.layers = std::move(layers);
  return s;
}

// A schedule whose single layer has `who` on call around the clock from
// long before kOnCallNow.
inline config::OnCallSchedule Always(std::string name, std::string who = "acc_a") {
  return Schedule(std::move(name), {Rotation({std::move(who)}, 1'600'000'000, 1440)});
}

class OnCallStoreTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    SetUpFrom(vn::testing::MigratedStore("00000000000a1e53"));
    if (IsSkipped()) return;
    store_ = OpenTestStore(*Dialect(), TenantsRoot(), "00000000000a1e53");
    Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1), ('api', 1)");
  }
  void TearDown() override {
    if (store_) store_->Close();
    EngineTest::TearDown();
  }

  void Exec(const std::string& sql, std::initializer_list<dialect::Value> args = {}) { store_->DB().Exec(sql, args); }
  std::int64_t Int(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    return store_->DB().QueryRow(sql, args).Int(0);
  }
  std::string Text(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    return store_->DB().QueryRow(sql, args).Text(0);
  }
  // Stores a rule of `project` directly, with `escalations` as its ladder's
  // JSON (a list).
  void RuleWithLadder(const std::string& project, const std::string& name, const std::string& escalations) {
    Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
         {project, name, R"({"match":{"min_level":400},"escalations":)" + escalations + "}"});
  }
  // Stores a schedule row directly with `definition` as its stored JSON.
  void RawSchedule(const std::string& id, const std::string& project, const std::string& name,
                   const std::string& definition) {
    Exec("INSERT INTO oncall_schedules (id, project, name, definition_json, created_at, updated_at) "
         "VALUES (?, ?, ?, ?, 1, 1)",
         {id, project, name, definition});
  }
  // An override created through the store; fails the test when the
  // schedule is not found.
  std::string Override(const std::string& schedule_id, const std::string& account, std::int64_t starts,
                       std::int64_t ends, std::int64_t created = kOnCallNow, const std::string& project = "web") {
    std::optional<std::string> id =
        store_->CreateOnCallOverride(project, schedule_id, account, starts, ends, "acc_creator", created);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  std::unique_ptr<Store> store_;
};

}  // namespace vn::store
