/*
 * Tests rule create, update and delete on each database engine. Each parameterized test opens a
 * migrated store holding projects 'web' and 'api' and three sources. Helpers write alerts and
 * fire-after ledger hits straight into the tables and read them back, so the tests can check what
 * a rule write left behind: the stored definition, project versions, reference problems, the rule
 * cap, ledger clearing, escalation resets, source-silence monitors, the cleanup on delete, wake
 * signals and racing creates. The final test, outside the fixture, calls escalationShapeChanged
 * directly with hand-built ladders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/quota_error.h"
#include "store/rules.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/store_template.h"
#include "testing/errors.h"

namespace vn::store {
namespace rule_writes_test {

using ::testing::ElementsAre;
constexpr const char* kTenant = "00000000000a1e51";
// A fixed clock, so that created_at, updated_at, activated_at and resolved_at can be compared
// exactly against the value a call was given.
constexpr std::int64_t kNow = 1'700'000'000;

// Decodes a rule from JSON, so each case can state its rule inline.
config::Rule R(std::string_view json) { return config::DecodeRule(json); }

class RuleWritesTest : public vn::testing::EngineTest {
 protected:
  // The projects start at the version the schema gives them, which the tests read as 1; each
  // committed rule write is expected to add exactly one. The source 'other' belongs to 'api', so a
  // 'web' rule that names it names an unknown source.
  void SetUp() override {
    SetUpFrom(vn::testing::MigratedStore(kTenant));
    // When the engine is skipped, store_ stays null, which TearDown checks before closing.
    if (IsSkipped()) return;
    store_ = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
    Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1), ('api', 1)");
    Exec("INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('web', 'db', 'h1', 1), "
         "('web', 'cache', 'h2', 1), ('api', 'other', 'h3', 1)");
  }
  void TearDown() override {
    if (store_) store_->Close();
    EngineTest::TearDown();
  }

  void Exec(const std::string& sql, std::initializer_list<dialect::Value> args = {}) { store_->DB().Exec(sql, args); }
  std::int64_t Int(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    return store_->DB().QueryRow(sql, args).Int(0);
  }
  std::int64_t Version(const std::string& project) {
    return Int("SELECT version FROM projects WHERE name = ?", {project});
  }
  // Alerts are inserted with escalation level 2, page ["acc1"] and updated_seq 0 by default. A
  // reset to 0 and "[]", or any updated_seq above 0, therefore shows that a write touched the row.
  void Alert(const std::string& id, const std::string& rule, const std::string& state, std::int64_t escalation = 2,
             const std::string& page = R"(["acc1"])") {
    Exec("INSERT INTO alerts (id, project, rule, template_sha256, template, state, level, count, escalation_level, "
         "last_message, first_seen, last_seen, last_notified_at, updated_seq, page_accounts) "
         "VALUES (?, 'web', ?, 'h', 't', ?, 3, 1, ?, 'm', 1, 1, 1, 0, ?)",
         {id, rule, state, escalation, page});
  }
  struct AlertState {
    std::string state;
    std::int64_t escalation_level;
    std::string page_accounts;
    std::int64_t updated_seq;
    std::optional<std::int64_t> resolved_at;
  };
  AlertState Read(const std::string& id) {
    dialect::Row r = store_->DB().QueryRow(
        "SELECT state, escalation_level, page_accounts, updated_seq, resolved_at FROM alerts WHERE id = ?", {id});
    // A NULL page_accounts reads as the text "NULL", so a cleared list ("[]") can be told apart
    // from a missing one.
    return {r.Text(0), r.Int(1), r.OptText(2).value_or("NULL"), r.Int(3), r.OptInt(4)};
  }
  std::int64_t Hits(const std::string& rule) {
    return Int("SELECT COUNT(*) FROM rule_hits WHERE project = 'web' AND rule = ?", {rule});
  }
  // Adds one ledger row for the rule in 'web'; Hits counts these rows, so 1 means the ledger was
  // kept and 0 means it was cleared.
  void Hit(const std::string& rule) {
    Exec("INSERT INTO rule_hits (project, rule, identity, source, created_at) VALUES ('web', ?, 'i', 'db', 1)",
         {rule});
  }

  // A wake reaches the signal at once on SQLite, through the database's
  // notifications on PostgreSQL; waits generously for it.
  static bool Woken(const std::shared_ptr<base::Signal>& wake) {
    return wake->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  std::unique_ptr<Store> store_;
};

// The name is blanked inside definition_json and kept only in the row's name column. GetRule puts
// it back, so the rule reads back whole.
TEST_P(RuleWritesTest, CreateStoresDefinitionWithNameBlanked) {
  config::Rule rule = R(R"({"name":"errors","match":{"min_level":400,"sources":["db"]},"renotify_minutes":5})");
  store_->CreateRule("web", rule, kNow);
  config::Rule blank = rule;
  blank.name.clear();
  dialect::Row row = store_->DB().QueryRow(
      "SELECT definition_json, created_at, updated_at FROM rules WHERE project = 'web' AND name = 'errors'");
  EXPECT_EQ(row.Text(0), config::EncodeRule(blank));
  EXPECT_NE(row.Text(0).find(R"("name":"")"), std::string::npos) << row.Text(0);
  EXPECT_EQ(row.Int(1), kNow);
  EXPECT_EQ(row.Int(2), kNow);
  // Version 2 means exactly one bump from the baseline of 1, and only the rule's own project
  // moves.
  EXPECT_EQ(Version("web"), 2);
  EXPECT_EQ(Version("api"), 1);

  std::optional<RuleInfo> got = store_->GetRule("web", "errors");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(config::EncodeRule(*got), config::EncodeRule(rule)) << "the rule reads back whole, name from the row";
}

// Each refused create runs inside the transaction that bumped the version. That transaction never
// commits, so the bump is undone and the count of rules stays the same.
TEST_P(RuleWritesTest, CreateRefusals) {
  EXPECT_THROW_IS(store_->CreateRule("nope", R(R"({"name":"r","match":{"min_level":1}})"), kNow), ErrUnknownProject);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rules"), 0);

  store_->CreateRule("web", R(R"({"name":"r","match":{"min_level":1}})"), kNow);
  EXPECT_THROW_IS(store_->CreateRule("web", R(R"({"name":"r","match":{"min_level":2}})"), kNow), ErrRuleExists);
  EXPECT_EQ(Version("web"), 2) << "a refused write takes its version bump back";

  // The name 'r' already exists, but the reference check in writeRuleInTx runs before the lookup
  // for an existing name, so the error is a RefError and not ErrRuleExists.
  try {
    store_->CreateRule("web", R(R"({"name":"r","match":{"sources":["ghost"]}})"), kNow);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_NE(e.As<RefError>(), nullptr) << "references are judged before the name: " << e.what();
  }
}

TEST_P(RuleWritesTest, ReferenceProblemsInOrder) {
  Exec("INSERT INTO actions (id, project, name, method, url, created_at) VALUES ('act1', 'web', 'restart', 'POST', "
       "'http://x', 1), ('act2', 'api', 'elsewhere', 'POST', 'http://x', 1)");
  Exec("INSERT INTO oncall_schedules (id, project, name, definition_json, created_at, updated_at) "
       "VALUES ('s1', 'web', 'primary', '{}', 1, 1), ('s2', 'api', 'theirs', '{}', 1, 1)");
  // Traced order: match sources give "ghost" and "other", then the silence trigger's sources are
  // appended, giving a second "ghost" ("db" exists). Actions "act1" (an id) and "restart" (a name)
  // belong to 'web' and pass. "elsewhere" and "act2" belong to 'api' and fail. The expected list
  // has "theirs" only once, although two levels name it.
  try {
    store_->CreateRule("web", R(R"({"name":"r","trigger":{"type":"source_silent","silent_for_minutes":5,)"
                                R"("sources":["ghost","db"]},"match":{"sources":["ghost","other"]},)"
                                R"("actions":["act1","restart","elsewhere","act2"],)"
                                R"("escalations":[{"after_minutes":5,"schedules":["primary","theirs"]},)"
                                R"({"after_minutes":10,"schedules":["theirs","nightly"]}]})"),
                       kNow);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    const RefError* ref = e.As<RefError>();
    ASSERT_NE(ref, nullptr) << e.what();
    EXPECT_THAT(ref->Problems(),
                ElementsAre(R"(unknown source "ghost")", R"(unknown source "other")", R"(unknown source "ghost")",
                            R"(unknown action "elsewhere")", R"(unknown action "act2")",
                            R"(unknown on-call schedule "theirs")", R"(unknown on-call schedule "nightly")"));
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rules"), 0);
  // The refused write left no rule and no version bump behind.
  EXPECT_EQ(Version("web"), 1);

  // By id or by name, an action of the project passes; so do its schedules.
  store_->CreateRule("web", R(R"({"name":"ok","match":{"sources":["db"]},"actions":["act1","restart"],)"
                              R"("escalations":[{"after_minutes":5,"schedules":["primary"]}]})"),
                     kNow);
}

// 499 rules are inserted directly, so the 500th create reaches the cap exactly and the 501st is
// refused. An update of an existing rule still passes because the cap is checked only for a new
// rule, and 'api' has its own count.
TEST_P(RuleWritesTest, CapAtFiveHundredRulesPerProject) {
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
       "INSERT INTO rules (project, name, definition_json, created_at, updated_at) "
       "SELECT 'web', 'r' || i, '{\"name\":\"\",\"match\":{\"min_level\":1}}', 0, 0 FROM n");
  store_->CreateRule("web", R(R"({"name":"the-500th","match":{"min_level":1}})"), kNow);
  try {
    store_->CreateRule("web", R(R"({"name":"the-501st","match":{"min_level":1}})"), kNow);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    const QuotaError* q = e.As<QuotaError>();
    ASSERT_NE(q, nullptr) << e.what();
    EXPECT_EQ(q->Limit(), "max_rules_per_project");
    EXPECT_EQ(q->Message(), "a project may hold at most 500 rules and 500 exist");
  }
  EXPECT_TRUE(store_->UpdateRule("web", R(R"({"name":"r7","match":{"min_level":9}})"), kNow));
  store_->CreateRule("api", R(R"({"name":"r1","match":{"min_level":1}})"), kNow);
}

// The missing rule raises an internal error that unwinds the transaction, so the version bump
// rolls back. An unknown project still throws instead of returning false.
TEST_P(RuleWritesTest, UpdateOfMissingRule) {
  EXPECT_FALSE(store_->UpdateRule("web", R(R"({"name":"ghost","match":{"min_level":1}})"), kNow));
  EXPECT_EQ(Version("web"), 1);
  EXPECT_THROW_IS(store_->UpdateRule("nope", R(R"({"name":"x","match":{"min_level":1}})"), kNow), ErrUnknownProject);
}

// The ledger key is built from fire_after, match, conditions and identifier_keys. A change to
// renotify, actions or the dedup window leaves the key equal and keeps the hits, while a change to
// any field in the key clears them.
TEST_P(RuleWritesTest, LedgerKeptOnlyWhileTheFireAfterShapeHolds) {
  struct Case {
    const char* name;
    const char* after;
    bool cleared;
  };
  const char* before = R"({"name":"r","match":{"min_level":3},"fire_after":{"count":3,"window_minutes":5},)"
                       R"("renotify_minutes":5})";
  const std::vector<Case> cases = {
      {"renotify only", R"({"name":"r","match":{"min_level":3},"fire_after":{"count":3,"window_minutes":5},)"
                        R"("renotify_minutes":9,"actions":[],"dedup_window_minutes":4})",
       false},
      {"min level", R"({"name":"r","match":{"min_level":4},"fire_after":{"count":3,"window_minutes":5}})", true},
      {"threshold", R"({"name":"r","match":{"min_level":3},"fire_after":{"count":4,"window_minutes":5}})", true},
      {"identifier keys", R"({"name":"r","match":{"min_level":3},"fire_after":{"count":3,"window_minutes":5},)"
                          R"("identifier_keys":["host"]})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM rules");
    Exec("DELETE FROM rule_hits");
    store_->CreateRule("web", R(before), kNow);
    Hit("r");
    ASSERT_TRUE(store_->UpdateRule("web", R(c.after), kNow + 1));
    EXPECT_EQ(Hits("r"), c.cleared ? 0 : 1);
  }
}

// Traced through escalationShapeChanged: appending a level changes neither emptiness nor the
// existing levels, so there is no reset, even though after_minutes differs. A shorter ladder,
// adding or dropping the whole ladder, or a reordered accounts list (vectors compare in order)
// each reset the alert.
TEST_P(RuleWritesTest, EscalationResetOnlyWhenTheLadderShapeChanges) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    bool reset;
  };
  const std::vector<Case> cases = {
      {"append a level", R"([{"after_minutes":5,"accounts":["a"]}])",
       R"([{"after_minutes":7,"accounts":["a"],"repeat_minutes":3},{"after_minutes":9,"accounts":["b"]}])", false},
      {"remove the last level", R"([{"after_minutes":5,"accounts":["a"]},{"after_minutes":9,"accounts":["b"]}])",
       R"([{"after_minutes":5,"accounts":["a"]}])", true},
      {"add a ladder", "[]", R"([{"after_minutes":5,"accounts":["a"]}])", true},
      {"drop the ladder", R"([{"after_minutes":5,"accounts":["a"]}])", "[]", true},
      {"reorder accounts", R"([{"after_minutes":5,"accounts":["a","b"]}])",
       R"([{"after_minutes":5,"accounts":["b","a"]}])", true},
      {"no ladder either side", "[]", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM rules");
    Exec("DELETE FROM alerts");
    store_->CreateRule("web", R(std::string(R"({"name":"r","match":{"min_level":1},"escalations":)") + c.before + "}"),
                       kNow);
    // Only firing alerts of the updated rule are reset. The acked alert and the alert of rule 'q'
    // must keep level 2.
    Alert("firing", "r", "firing");
    Alert("acked", "r", "acked");
    Alert("other-rule", "q", "firing");
    // The channel is taken before the update so that a wake sent during the commit is seen.
    std::shared_ptr<base::Signal> wake = store_->WakeChannel();
    ASSERT_TRUE(store_->UpdateRule(
        "web", R(std::string(R"({"name":"r","match":{"min_level":1},"escalations":)") + c.after + "}"), kNow));
    AlertState f = Read("firing");
    if (c.reset) {
      EXPECT_EQ(f.escalation_level, 0);
      EXPECT_EQ(f.page_accounts, "[]");
      EXPECT_GT(f.updated_seq, 0);
      EXPECT_TRUE(Woken(wake));
    } else {
      EXPECT_EQ(f.escalation_level, 2);
      EXPECT_EQ(f.page_accounts, R"(["acc1"])");
      EXPECT_FALSE(wake->IsClosed());
    }
    EXPECT_EQ(Read("acked").escalation_level, 2) << "acknowledged alerts are left alone";
    EXPECT_EQ(Read("other-rule").escalation_level, 2);
  }
}

// The stored '{' fails to decode, so there is no previous rule. Both the ledger and the escalation
// state are treated as changed, which clears the hits and resets the firing alert.
TEST_P(RuleWritesTest, UpdateOverwritesADamagedDefinition) {
  Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', 'r', '{', 1, 1)");
  Hit("r");
  Alert("firing", "r", "firing");
  EXPECT_THROW_IS((void)store_->GetRule("web", "r"), base::ErrJSONSyntax);
  ASSERT_TRUE(store_->UpdateRule("web", R(R"({"name":"r","match":{"min_level":2}})"), kNow));
  EXPECT_EQ(store_->GetRule("web", "r")->match.min_level, 2);
  // The UPDATE sets only definition_json and updated_at, so created_at keeps the damaged row's
  // original value.
  EXPECT_EQ(Int("SELECT created_at FROM rules WHERE name = 'r'"), 1);
  EXPECT_EQ(Hits("r"), 0);
  EXPECT_EQ(Read("firing").escalation_level, 0);
}

// Dropping 'cache' from the trigger removes its monitor and resolves the alert whose source_health
// origin points at it. The kept 'db' monitor keeps activated_at at kNow, not at the update's time.
// The resolve counts as an alert change, so the store wakes.
TEST_P(RuleWritesTest, SilenceRuleKeepsItsMonitorsInStep) {
  store_->CreateRule("web", R(R"({"name":"quiet","trigger":{"type":"source_silent","silent_for_minutes":5,)"
                              R"("sources":["db","cache"]}})"),
                     kNow);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM source_monitors WHERE project = 'web' AND rule = 'quiet'"), 2);
  Alert("health-cache", "quiet", "firing");
  Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES ('health-cache', 'web', 'quiet', "
       "'cache', 'source_health')");
  std::shared_ptr<base::Signal> wake = store_->WakeChannel();
  ASSERT_TRUE(store_->UpdateRule("web", R(R"({"name":"quiet","trigger":{"type":"source_silent",)"
                                          R"("silent_for_minutes":9,"sources":["db"]}})"),
                                 kNow + 60));
  EXPECT_EQ(Int("SELECT activated_at FROM source_monitors WHERE rule = 'quiet' AND source = 'db'"), kNow)
      << "a kept source keeps its activation";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM source_monitors WHERE rule = 'quiet' AND source = 'cache'"), 0);
  EXPECT_EQ(Read("health-cache").state, "resolved");
  EXPECT_TRUE(Woken(wake));
}

TEST_P(RuleWritesTest, DeleteEndsEverythingHangingOffTheName) {
  store_->CreateRule("web", R(R"({"name":"r","match":{"min_level":1}})"), kNow);
  store_->CreateRule("web", R(R"({"name":"keep","match":{"min_level":1}})"), kNow);
  Alert("firing", "r", "firing");
  Alert("acked", "r", "acked");
  Alert("old", "r", "resolved");
  Alert("kept", "keep", "firing");
  Hit("r");
  Hit("keep");
  Exec("INSERT INTO source_monitors (project, rule, source, activated_at) VALUES ('web', 'r', 'db', 1)");
  Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES ('web', 'r', 9, 'a', 1), "
       "('web', 'keep', 9, 'a', 1)");
  Exec("INSERT INTO muted_alerts (alert_id, project, rule, created_at) VALUES ('firing', 'web', 'r', 1)");
  Exec("INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, alert_rule, "
       "created_at, updated_at) VALUES ('web', 'ping', 'http', '{}', 60, '[]', 'r', 0, 0)");
  Exec("INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
       "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, deleted_at) "
       "VALUES ('live', 'web', 'w', '', 'UTC', '', '', 60, '', '', 0, 'a', 1, 1, 1, NULL), "
       "('gone', 'web', 'w2', '', 'UTC', '', '', 60, '', '', 0, 'a', 1, 1, 1, 5)");
  Exec("INSERT INTO maintenance_scope (window_id, project, kind, target) VALUES ('live', 'web', 'rule', 'r'), "
       "('live', 'web', 'rule', 'keep'), ('gone', 'web', 'rule', 'r')");
  // OwnedByCheck comes from the checks row whose alert_rule names the rule. Delete sets that
  // column to NULL, which is why the recreated rule at the end reports "".
  EXPECT_EQ(store_->GetRule("web", "r")->OwnedByCheck, "ping");
  const std::int64_t version = Version("web");
  std::shared_ptr<base::Signal> wake = store_->WakeChannel();

  ASSERT_TRUE(store_->DeleteRule("web", "r", kNow + 5));

  EXPECT_TRUE(Woken(wake));
  EXPECT_EQ(Version("web"), version + 1);
  EXPECT_FALSE(store_->GetRule("web", "r").has_value());
  // The firing and acked alerts are resolved at the delete's time with their page cleared. The
  // resolved alert 'old' keeps updated_seq 0, and everything of rule 'keep' stays as it was.
  for (const char* id : {"firing", "acked"}) {
    SCOPED_TRACE(id);
    AlertState a = Read(id);
    EXPECT_EQ(a.state, "resolved");
    EXPECT_EQ(a.resolved_at, kNow + 5);
    EXPECT_EQ(a.page_accounts, "[]");
    EXPECT_GT(a.updated_seq, 0);
  }
  EXPECT_EQ(Read("firing").updated_seq, Read("acked").updated_seq) << "one transaction, one change number";
  EXPECT_EQ(Read("old").updated_seq, 0);
  EXPECT_EQ(Read("kept").state, "firing");
  EXPECT_EQ(Hits("r"), 0);
  EXPECT_EQ(Hits("keep"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM source_monitors WHERE rule = 'r'"), 0);
  // The one mute left is the one for 'keep'.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM rule_mutes"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM muted_alerts"), 0);
  EXPECT_TRUE(store_->DB().QueryRow("SELECT alert_rule FROM checks WHERE name = 'ping'").IsNull(0));
  // Only the live window drops its entry for 'r'. The window with deleted_at set keeps it.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_scope WHERE window_id = 'live'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM maintenance_scope WHERE window_id = 'gone'"), 1)
      << "a deleted window's scope stays for history";

  store_->CreateRule("web", R(R"({"name":"r","match":{"min_level":1}})"), kNow + 6);
  EXPECT_EQ(store_->GetRule("web", "r")->OwnedByCheck, "") << "a later rule of the name starts clean";
}

// The rule has no firing or acked alerts, so the list to resolve is empty and no wake is sent.
TEST_P(RuleWritesTest, DeleteWithoutOpenAlertsDoesNotWake) {
  store_->CreateRule("web", R(R"({"name":"r","match":{"min_level":1}})"), kNow);
  std::shared_ptr<base::Signal> wake = store_->WakeChannel();
  ASSERT_TRUE(store_->DeleteRule("web", "r", kNow));
  EXPECT_FALSE(wake->IsClosed());
}

// The failed DELETE rolls back the transaction together with its version bump, so 'web' stays at
// 1.
TEST_P(RuleWritesTest, DeleteOfMissingRuleChangesNothing) {
  EXPECT_FALSE(store_->DeleteRule("web", "ghost", kNow));
  EXPECT_EQ(Version("web"), 1);
  EXPECT_THROW_IS(store_->DeleteRule("nope", "ghost", kNow), ErrUnknownProject);
}

// The latch releases all four writers at once. A loser may see the existing row in the lookup or
// lose at the insert's unique constraint, which is mapped to ErrRuleExists, so exactly three
// ErrRuleExists are expected. Only the winner's bump commits, giving version 2.
TEST_P(RuleWritesTest, ConcurrentCreatesOfOneNameOneWins) {
  constexpr int kWriters = 4;
  std::latch start(kWriters);
  std::atomic<int> created{0}, exists{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        store_->CreateRule("web", R(R"({"name":"same","match":{"min_level":)" + std::to_string(i + 1) + "}}"), kNow);
        ++created;
      } catch (const base::Error& e) {
        if (e.Is(ErrRuleExists)) {
          ++exists;
        } else {
          ++other;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(exists.load(), kWriters - 1);
  EXPECT_EQ(Version("web"), 2);
}

TEST(RuleShapesTest, EscalationShape) {
  auto L = [](std::vector<std::string> schedules, std::vector<std::string> accounts, std::int64_t after = 5) {
    config::EscalationLevel l;
    l.after_minutes = after;
    l.schedules = std::move(schedules);
    l.accounts = std::move(accounts);
    return l;
  };
  EXPECT_FALSE(escalationShapeChanged({}, {}));
  EXPECT_TRUE(escalationShapeChanged({}, {L({}, {"a"})}));
  // A level whose after_minutes goes from 5 to 50 but whose schedules and accounts stay the same
  // is the same shape.
  EXPECT_FALSE(escalationShapeChanged({L({"s"}, {"a"}, 5)}, {L({"s"}, {"a"}, 50)}));
  EXPECT_TRUE(escalationShapeChanged({L({"s"}, {})}, {L({"s", "t"}, {})}));
  // Appending a level while the first stays unchanged is not a change; adding a schedule to an
  // existing level is.
  EXPECT_FALSE(escalationShapeChanged({L({"s"}, {})}, {L({"s"}, {}), L({}, {"b"})}));
}

VN_INSTANTIATE_ENGINES(RuleWritesTest);

}  // namespace rule_writes_test
}  // namespace vn::store
