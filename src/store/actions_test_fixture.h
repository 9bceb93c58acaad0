// A tenant store on both engines with the projects "web" and "api", for the
// tests of runbook actions, their queue and their execution log: helpers to
// define actions and rules and to read execution rows directly.
// Included by the store's tests only.
//
//   std::string id = NewAction("restart");
//   PutRule("web", "errors", {"restart"});
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "dialect/database.h"
#include "store/actions.h"
#include "store/alert_engine_test_util.h"

namespace vn::store {

inline constexpr std::int64_t kActNow = 1'700'000'000;

class ActionStoreTest : public AlertEngineTest {
 protected:
  ActionStoreTest() : AlertEngineTest("00000000ac710001") {}
  void SetUp() override {
    AlertEngineTest::SetUp();
    if (IsSkipped()) return;
    s_->DB().Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1), ('api', 1)");
  }

  static Action Def(std::string name, std::string project = "web") {
    Action a;
    a.Project = std::move(project);
    a.Name = std::move(name);
    a.Method = "POST";
    a.URL = "https://ops.example.com/run";
    return a;
  }
  std::string NewAction(std::string name, std::string filter = "alert.opened", bool enabled = true,
                        std::int64_t now = kActNow) {
    Action a = Def(std::move(name));
    a.EventFilter = std::move(filter);
    a.Enabled = enabled;
    return s_->CreateAction(a, kMaxActionsPerProject, now);
  }
  // Writes the rule `name` of `project` naming `actions`.
  void PutRule(const std::string& project, const std::string& name, const std::vector<std::string>& actions) {
    base::JsonValue list = base::JsonValue::Array();
    for (const std::string& a : actions) list.Push(base::JsonValue::String(a));
    base::JsonValue def = base::JsonValue::Object({{"name", base::JsonValue::String(name)}, {"actions", list}});
    s_->DB().Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
                  {project, name, base::EncodeJSON(def, base::JsonForm::kStored)});
  }
  // (action_id, alert_id, event) of every execution row, sorted.
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const dialect::Row& r : s_->DB().Query(
             "SELECT action_id, alert_id, event, status FROM action_executions ORDER BY action_id, alert_id, event")) {
      out.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3));
    }
    return out;
  }
  std::string Pending(const std::string& action_id, std::int64_t due = kActNow, const std::string& alert = "a1") {
    std::string id = base::RandomHex(16);
    s_->DB().Exec(
        "INSERT INTO action_executions (id, action_id, alert_id, event, status, attempts, next_attempt_at, "
        "created_at) VALUES (?, ?, ?, 'alert.opened', 'pending', 0, ?, ?)",
        {id, action_id, alert, due, due});
    return id;
  }
};

}  // namespace vn::store
