// A tenant store on both engines with the projects "web" and "api" and the
// rule "errors" of "web", and helpers to make pages, components and alerts,
// for the status page tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialect/database.h"
#include "store/status_pages.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/alert_rows.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::store {

// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kStatusNow = 1'700'000'000;

// Fixture for status page tests: each test gets a store whose projects "web" and "api" exist, with
// the rules "errors" and "latency" in "web", and helpers that create rows at kStatusNow.
class StatusStoreTest : public OpenStoreTest {
 protected:
  // The tenant ID must be 16 lowercase hexadecimal characters, or OpenScope refuses the store.
  StatusStoreTest() : OpenStoreTest("00000000000057a7") {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    // When the base fixture skipped the test, such as for an engine that is not available, there
    // is no store to seed.
    if (IsSkipped()) return;
    Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1), ('api', 1)");
    // Both rules match events of level 400 and up, so a component bound to either of them follows
    // alerts on that rule.
    Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES "
         "('web', 'errors', '{\"name\":\"errors\",\"match\":{\"min_level\":400}}', 1, 1), "
         "('web', 'latency', '{\"name\":\"latency\",\"match\":{\"min_level\":400}}', 1, 1)");
  }

  void Exec(const std::string& sql, std::initializer_list<dialect::Value> args = {}) { s_->DB().Exec(sql, args); }
  // Returns column 0 of the first row, for COUNT-style checks.
  std::int64_t Int(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    return s_->DB().QueryRow(sql, args).Int(0);
  }

  // Pages are public and in UTC, with the slug used as the title too. `gate` and
  // `fallback_minutes` set the acknowledgement gate that the evaluation applies to the page.
  StatusPage Page(const std::string& slug, bool gate = false, std::int64_t fallback_minutes = 0) {
    StatusPage p;
    p.Slug = slug;
    p.Title = slug;
    p.Visibility = "public";
    p.Timezone = "UTC";
    p.AckGate = gate;
    p.AckFallbackMinutes = fallback_minutes;
    return s_->CreateStatusPage(p, kStatusNow);
  }
  StatusComponent Component(const std::string& page_id, const std::string& name,
                            std::vector<StatusBinding> bindings = {}, const std::string& group = "",
                            std::int64_t position = -1) {
    StatusComponent c;
    c.Name = name;
    c.Group = group;
    c.Position = position;
    c.Bindings = std::move(bindings);
    return s_->CreateStatusComponent(page_id, c, kStatusNow);
  }
  void Alert(const std::string& id, const std::string& state, std::int64_t first_seen,
             std::optional<std::int64_t> acked_at = std::nullopt, std::optional<std::int64_t> resolved_at = std::nullopt,
             const std::string& rule = "errors", const std::string& project = "web") {
    // last_seen starts equal to first_seen.
    vn::testing::InsertAlert(s_->DB(), {.id = id, .project = project, .rule = rule, .state = state,
                                        .first_seen = first_seen, .last_seen = first_seen});
    // The insert's fields carry no ack or resolve time, so a second statement sets both columns
    // from the optionals.
    Exec("UPDATE alerts SET acked_at = ?, resolved_at = ? WHERE id = ?", {acked_at, resolved_at, id});
  }
  // Every phase of the component, by start then id.
  std::vector<StatusPhase> Phases(const std::string& component_id) {
    // The range runs from 0 to 2^40 seconds (1,099,511,627,776), which is far past any time a test
    // uses, so every phase of the component is returned.
    return s_->StatusPhases(component_id, 0, 1LL << 40);
  }
  std::string StateOf(const std::string& page_id, const std::string& component_id) {
    for (const StatusComponent& c : s_->GetStatusPage(page_id).Components) {
      if (c.ID == component_id) return c.State;
    }
    // Any state the store reports differs from this, so an assertion on a component that is
    // missing from the page fails.
    return "<missing>";
  }
  StatusPhase Manual(const std::string& page_id, const std::string& component_id, const std::string& state,
                     std::int64_t start, std::optional<std::int64_t> end = std::nullopt) {
    StatusPhase p;
    p.State = state;
    p.StartedAt = start;
    p.EndedAt = end;
    p.CreatedBy = "acct";
    // AddStatusPhase always stores a visible "manual" phase, whatever origin the phase carries.
    return s_->AddStatusPhase(page_id, component_id, p, kStatusNow);
  }
  // Inserts a phase of any origin straight into the table.
  void RawPhase(const std::string& id, const std::string& component_id, const std::string& state,
                const std::string& origin, const std::string& ref, std::int64_t start,
                std::optional<std::int64_t> end = std::nullopt, bool hidden = false) {
    // This bypasses AddStatusPhase, so tests can seed rule, report or hidden phases that the
    // evaluation then meets. `hidden` is stored as 0 or 1.
    Exec("INSERT INTO status_phases (id, component_id, state, started_at, ended_at, origin, origin_ref, hidden, "
         "created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', 1, 1)",
         {id, component_id, state, start, end, origin, ref, std::int64_t{hidden ? 1 : 0}});
  }
};

inline StatusBinding RuleBinding(const std::string& rule, const std::string& impact = "major",
                                 const std::string& project = "web") {
  return {project, "rule", rule, impact, false};
}

}  // namespace vn::store
