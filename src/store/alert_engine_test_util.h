// The fixture of the alert engine's tests: one open tenant store, events
// put through rule evaluation the way ingest does (a transaction holding
// the sequence row), and direct reads and writes of the alert tables.
// Included by the store's tests only.
//
//   Event e{.source = "api", .tmpl = "db down", .now = 1000};
//   EXPECT_TRUE(Eval(rule, e));
//   EXPECT_EQ(Count("alerts"), 1);
//
// Thread-safety: one test thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/alerts.h"
#include "store/store_test_peer.h"

namespace vn::store {

// One event as a test writes it; the template hash is derived from tmpl.
struct Event {
  std::string source = "api";
  std::int64_t level = 3;
  config::EventKeys attributes = {};
  std::string tmpl = "db <*> down";
  std::string message = "db 1 down";
  std::int64_t now = 1'000'000;
};

// A rule that every test event reaches (matching is ingest's business).
inline config::Rule TestRule(std::string name = "errors") {
  config::Rule r;
  r.name = std::move(name);
  return r;
}

class AlertEngineTest : public OpenStoreTest {
 protected:
  explicit AlertEngineTest(std::string tenant) : OpenStoreTest(std::move(tenant)) {}

  // Evaluates `rule` for `e` in a transaction of its own and commits it;
  // answers whether an alert was opened or bumped. Throws as evaluateRule
  // (the transaction is then rolled back).
  bool Eval(const config::Rule& rule, const Event& e, std::string_view project = "web") {
    const std::string sha = base::Sha256Hex(e.tmpl);
    StoreTestPeer::RuleEvent ev;
    ev.project = project;
    ev.source = e.source;
    ev.level = e.level;
    ev.attributes = &e.attributes;
    ev.template_sha = sha;
    ev.template_text = e.tmpl;
    ev.message = e.message;
    ev.now = e.now;
    dialect::Tx tx = s_->DB().Begin();
    Dialect()->LockRow(tx, "seq", "id", dialect::Value(1));
    const bool alerted = StoreTestPeer::evaluateRule(*s_, tx, rule, ev);
    tx.Commit();
    return alerted;
  }

  std::int64_t Count(const std::string& table) {
    return s_->DB().QueryRow("SELECT COUNT(*) FROM " + table).Int(0);
  }

  // Every alert of the store, oldest first by (first_seen, id).
  std::vector<AlertSnapshot> Alerts() {
    std::vector<AlertSnapshot> out;
    for (const dialect::Row& r : s_->DB().Query("SELECT id FROM alerts ORDER BY first_seen, id")) {
      out.push_back(*s_->Alert(r.Text(0)));
    }
    return out;
  }

  // The reporter rows of one alert, by source.
  std::vector<AlertReporter> Reporters(const std::string& alert_id) {
    std::vector<AlertReporter> out;
    for (const dialect::Row& r : s_->DB().Query(
             "SELECT source, count, first_seen, last_seen FROM alert_sources WHERE alert_id = ? ORDER BY source",
             {alert_id})) {
      out.push_back(AlertReporter{r.Text(0), r.Int(1), r.Int(2), r.Int(3)});
    }
    return out;
  }

  void SetState(const std::string& alert_id, const std::string& state) {
    s_->DB().Exec("UPDATE alerts SET state = ? WHERE id = ?", {state, alert_id});
  }

  // A bare alert row written directly, as other openers (source health,
  // checks) leave it: no buckets, no reporters.
  void InsertAlert(const std::string& id, std::int64_t last_seen, const std::string& state = kAlertFiring,
                   const std::string& rule = "errors", std::int64_t escalation_level = 0,
                   std::int64_t first_seen = 0, std::int64_t last_notified_at = 0) {
    s_->DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, "
        "level, count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, "
        "updated_seq) VALUES (?, 'web', ?, 'h', 't', 'h', '', ?, 3, 1, ?, 0, 'm', ?, ?, ?, 1)",
        {id, rule, state, escalation_level, first_seen, last_seen, last_notified_at});
  }
};

}  // namespace vn::store
