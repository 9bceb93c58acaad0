/*
 * Tests the per-object caps (ObjectCap) the store checks before inserting rows, and the QuotaError
 * a refusal carries. A table of cases fills each capped table to one below its max with generated
 * rows, plus rows the cap's count must skip. It then inserts one row through the peer's
 * insertUnderCap to reach the max, and expects the next insert to be refused with the cap's text
 * and limit name, leaving the count unchanged. Other tests run two stores on one tenant at the
 * limit at once to show that only one insert passes, check overrideScheduleOpen's ownership and
 * override-cap checks, and check template pruning by last_seen.
 */
#include "store/object_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testing/engines.h"
#include "testing/errors.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace vn::store {
namespace object_cap_test {

using Peer = StoreTestPeer;
// The tenant every store in these tests opens, so two Open calls reach the same tenant data.
constexpr const char* kTenant = "00000000000ca9ed";
// A fixed instant for the time-bounded caps: the override and maintenance-window cases class rows
// as ended or upcoming against it, so results never depend on the clock.
constexpr std::int64_t kNow = 1'700'000'000;

// `n` rows made by `select`, which reads the counter `i` (1..n) from `n`.
std::string Fill(int n, const std::string& insert_into, const std::string& select) {
  // A recursive CTE yields i = 1..n and the insert reads from it in one statement. For example,
  // Fill(3, "INSERT INTO t (a)", "SELECT 'r' || i") writes 'r1', 'r2' and 'r3', so thousands of
  // fill rows cost one round trip.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") " +
         insert_into + " " + select + " FROM n";
}

// what() puts "store: " before the message. Wrap keeps the QuotaError in the chain, so Is still
// finds the ErrQuotaExceeded sentinel and As recovers the QuotaError with its limit name.
TEST(QuotaErrorTest, TextAndKind) {
  EXPECT_STREQ(ErrQuotaExceeded.what(), "store: storage quota exceeded");
  QuotaError q("max_rules_per_project", "a project may hold at most 500 rules and 500 exist");
  EXPECT_STREQ(q.what(), "store: a project may hold at most 500 rules and 500 exist");
  EXPECT_EQ(q.Limit(), "max_rules_per_project");
  EXPECT_EQ(q.Message(), "a project may hold at most 500 rules and 500 exist");
  base::Error wrapped = base::Wrap(q, "create rule");
  EXPECT_TRUE(wrapped.Is(ErrQuotaExceeded));
  ASSERT_NE(wrapped.As<QuotaError>(), nullptr);
  EXPECT_EQ(wrapped.As<QuotaError>()->Limit(), "max_rules_per_project");
}

// Each Open builds a new Store on the engine under test, for the same tenant, so the race test's
// two stores see each other's rows.
class ObjectCapTest : public vn::testing::EngineTest {
 protected:
  std::unique_ptr<Store> Open() { return OpenTestStore(*Dialect(), TenantsRoot(), kTenant); }
};

// One cap under test. fill and insert are raw SQL, so each case depends on the table's columns as
// the schema defines them.
struct CapCase {
  const char* name;
  // A factory rather than a value, so each use builds the cap afresh with its own count query and
  // arguments.
  std::function<ObjectCap()> cap;
  const char* project;                // whose row insertUnderCap locks
  std::vector<std::string> fill;      // max - 1 counted rows, and rows that must not count
  const char* insert;                 // one counted row; every `?` takes a fresh key
  const char* want;                   // the refusal's text
};

// Every case fills to exactly max - 1 counted rows and adds rows the count must ignore: another
// project's rules, ended overrides, deleted or finished windows, per-project reports beside team
// ones, and other members' or shared views. The first count assertion therefore checks the cap's
// filter as well as its number. Integrations mix 'slack' and 'webhook' types (29 and 20) because
// both count. The insert leaves type to its default.
std::vector<CapCase> CapCases() {
  // Both are one hour either side of kNow. They serve as ends_at and occ_end, so "future" rows
  // count as current or upcoming and "past" rows do not.
  const std::string future = std::to_string(kNow + 3600);
  const std::string past = std::to_string(kNow - 3600);
  return {
      {"rules", [] { return rulesPerProjectCap("p"); }, "p",
       {Fill(499, "INSERT INTO rules (project, name, definition_json, created_at, updated_at)",
             "SELECT 'p', 'r' || i, '{}', 0, 0"),
        Fill(3, "INSERT INTO rules (project, name, definition_json, created_at, updated_at)",
             "SELECT 'q', 'r' || i, '{}', 0, 0")},
       "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('p', ?, '{}', 0, 0)",
       "store: a project may hold at most 500 rules and 500 exist"},
      {"sources", [] { return sourcesPerProjectCap("p"); }, "p",
       {Fill(199, "INSERT INTO sources (project, name, token_sha256, created_at)", "SELECT 'p', 's' || i, 'h' || i, 0")},
       "INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('p', ?, ?, 0)",
       "store: a project may hold at most 200 sources and 200 exist"},
      {"schedules", [] { return schedulesPerProjectCap("p"); }, "p",
       {Fill(49, "INSERT INTO oncall_schedules (id, project, name, definition_json, created_at, updated_at)",
             "SELECT 's' || i, 'p', 's' || i, '{}', 0, 0")},
       "INSERT INTO oncall_schedules (id, project, name, definition_json, created_at, updated_at) "
       "VALUES (?, 'p', ?, '{}', 0, 0)",
       "store: a project may hold at most 50 on-call schedules and 50 exist"},
      {"overrides", [] { return overridesPerScheduleCap("sch", kNow); }, "p",
       {Fill(499, "INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at)",
             "SELECT 'o' || i, 'sch', 'acct', 0, " + future + ", 0"),
        Fill(20, "INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at)",
             "SELECT 'ended' || i, 'sch', 'acct', 0, " + past + ", 0")},
       "INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at) "
       "VALUES (?, 'sch', 'acct', 0, 4102444800, 0)",
       "store: a schedule may hold at most 500 current or upcoming overrides and 500 exist"},
      {"maintenance windows", [] { return maintenanceWindowsPerProjectCap("p", kNow); }, "p",
       {Fill(99,
             "INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
             "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, "
             "deleted_at)",
             "SELECT 'mw' || i, 'p', 'w', '', 'UTC', '', '', 0, '', '[]', 1, '', 0, 0, 0, NULL"),
        // Half of them have an occurrence ahead, half none yet: both count.
        Fill(50, "INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end)",
             "SELECT 'mw' || i, 'p', 0, " + future),
        // Archived copies and windows that are over do not.
        Fill(10,
             "INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
             "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until, "
             "deleted_at)",
             "SELECT 'gone' || i, 'p', 'w', '', 'UTC', '', '', 0, '', '[]', 1, '', 0, 0, 0, CASE WHEN i > 5 THEN "
             "NULL ELSE 1 END"),
        Fill(10, "INSERT INTO maintenance_occurrences (window_id, project, occ_start, occ_end)",
             "SELECT 'gone' || i, 'p', 0, " + past)},
       "INSERT INTO maintenance_windows (id, project, name, description, timezone, starts_at, ends_at, "
       "duration_minutes, rrule, exdates, all_project, created_by, created_at, updated_at, filled_until) "
       "VALUES (?, 'p', 'w', '', 'UTC', '', '', 0, '', '[]', 1, '', 0, 0, 0)",
       "store: a project may hold at most 100 upcoming maintenance windows and 100 exist"},
      {"integrations", [] { return integrationsPerProjectCap("p"); }, "p",
       {Fill(49, "INSERT INTO webhook_endpoints (id, project, url, secret, created_at, type)",
             "SELECT 'e' || i, 'p', '', '', 0, CASE WHEN i > 20 THEN 'slack' ELSE 'webhook' END")},
       "INSERT INTO webhook_endpoints (id, project, url, secret, created_at) VALUES (?, 'p', 'https://x', '', 0)",
       "store: a project may hold at most 50 webhooks and integrations and 50 exist"},
      {"reports", [] { return reportsPerProjectCap("p"); }, "p",
       {Fill(199, "INSERT INTO reports (id, project, title, public_uuid, created_at, updated_at)",
             "SELECT 'r' || i, 'p', 't', 'u' || i, 0, 0")},
       "INSERT INTO reports (id, project, title, public_uuid, created_at, updated_at) VALUES (?, 'p', 't', ?, 0, 0)",
       "store: a project may hold at most 200 reports and 200 exist"},
      {"team incidents", [] { return teamIncidentsCap(); }, "",
       {Fill(4999, "INSERT INTO reports (id, project, title, public_uuid, created_at, updated_at)",
             "SELECT 'team' || i, '', 't', 'tu' || i, 0, 0"),
        Fill(5, "INSERT INTO reports (id, project, title, public_uuid, created_at, updated_at)",
             "SELECT 'pr' || i, 'p', 't', 'pu' || i, 0, 0")},
       "INSERT INTO reports (id, project, title, public_uuid, created_at, updated_at) VALUES (?, '', 't', ?, 0, 0)",
       "store: a team may hold at most 5000 team-wide incidents and 5000 exist"},
      {"entries", [] { return entriesPerReportCap("rep"); }, "p",
       {Fill(999, "INSERT INTO report_entries (id, report_id, content_md, content_html, created_at)",
             "SELECT 'x' || i, 'rep', '', '', 0")},
       "INSERT INTO report_entries (id, report_id, content_md, content_html, created_at) VALUES (?, 'rep', '', '', 0)",
       "store: a report may hold at most 1000 entries and 1000 exist"},
      {"status pages", [] { return statusPagesCap(); }, "",
       {Fill(19,
             "INSERT INTO status_pages (id, slug, title, description, visibility, timezone, ack_gate, "
             "ack_fallback_minutes, accent, support_url, created_by, created_at, updated_at)",
             "SELECT 'sp' || i, 'slug' || i, 't', '', 'public', 'UTC', 0, 0, '', '', '', 0, 0")},
       "INSERT INTO status_pages (id, slug, title, description, visibility, timezone, ack_gate, ack_fallback_minutes, "
       "accent, support_url, created_by, created_at, updated_at) "
       "VALUES (?, ?, 't', '', 'public', 'UTC', 0, 0, '', '', '', 0, 0)",
       "store: a tenant may hold at most 20 status pages and 20 exist"},
      {"shared views", [] { return sharedViewsCap(); }, "",
       {Fill(499,
             "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
             "updated_at)",
             "SELECT 'sv' || i, 'v', '', '{}', '', '[]', 'acct', 1, 0, 0"),
        Fill(5,
             "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
             "updated_at)",
             "SELECT 'spv' || i, 'v', '', '{}', '', '[]', 'someone', 0, 0, 0")},
       "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
       "updated_at) VALUES (?, 'v', '', '{}', '', '[]', 'acct', 1, 0, 0)",
       "store: a tenant may hold at most 500 shared views and 500 exist"},
      {"private views", [] { return privateViewsCap("acct"); }, "",
       {Fill(99,
             "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
             "updated_at)",
             "SELECT 'mv' || i, 'v', '', '{}', '', '[]', 'acct', 0, 0, 0"),
        Fill(5,
             "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
             "updated_at)",
             "SELECT 'other' || i, 'v', '', '{}', '', '[]', 'someone-else', 0, 0, 0"),
        Fill(5,
             "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
             "updated_at)",
             "SELECT 'shared' || i, 'v', '', '{}', '', '[]', 'acct', 1, 0, 0")},
       "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
       "updated_at) VALUES (?, 'v', '', '{}', '', '[]', 'acct', 0, 0, 0)",
       "store: a member may hold at most 100 private views and 100 exist"},
  };
}

// `insert` with each `?` bound to `key`.
void InsertUnderCap(Store& s, const CapCase& c, const std::string& key) {
  // args holds one copy of key per '?' in the insert. The sources insert has two, so its name and
  // token_sha256 both get the same key. Each call passes a different key, so the insert past the
  // limit can only fail on the cap, not on a unique column shared with the previous row.
  std::vector<dialect::Value> args(std::count(c.insert, c.insert + std::strlen(c.insert), '?'), key);
  // insertUnderCap locks c.project's row, checks the cap and inserts. The empty project is used
  // for tenant-, team- and member-wide caps.
  Peer::insertUnderCap(s, c.project, c.insert, args, c.cap());
}

// Runs the cap's own count query with its own arguments, so the test measures exactly what the
// refusal is based on.
std::int64_t Count(Store& s, const ObjectCap& cap) {
  return s.DB().QueryRow(cap.count, std::span<const dialect::Value>(cap.args)).Int(0);
}

TEST_P(ObjectCapTest, EachCapRefusesTheFirstInsertPastItsLimit) {
  auto s = Open();
  // The project row the project-scoped cases lock. The "overrides" case also names 'p', although
  // its cap counts per schedule.
  s->DB().Exec("INSERT INTO projects (name, version, created_at) VALUES ('p', 1, 0)");
  // All cases share one store and run in order, so cases on the same table must allow for earlier
  // rows. After "reports", project 'p' already holds 200 reports, and "team incidents" counts only
  // project '' rows. After "shared views", 500 shared views exist, and "private views" counts only
  // acct's unshared ones.
  for (const CapCase& c : CapCases()) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.fill) s->DB().Exec(sql);
    ObjectCap cap = c.cap();
    // ASSERT rather than EXPECT: with a wrong starting count, the checks that follow would only
    // report noise.
    ASSERT_EQ(Count(*s, cap), cap.max - 1);
    // The key includes the case name, so "reports last" and "team incidents last" differ in
    // public_uuid even though both write to reports.
    InsertUnderCap(*s, c, std::string(c.name) + " last");
    EXPECT_EQ(Count(*s, cap), cap.max);
    try {
      // This insert would make max + 1, so it must throw before ADD_FAILURE runs.
      InsertUnderCap(*s, c, std::string(c.name) + " past");
      ADD_FAILURE() << "not refused";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_TRUE(e.Is(ErrQuotaExceeded));
      ASSERT_NE(e.As<QuotaError>(), nullptr);
      // The refusal names the same limit the cap declares, such as "max_rules_per_project".
      EXPECT_EQ(e.As<QuotaError>()->Limit(), cap.limit);
    }
    // The refused insert leaves the count at max, so the check and the insert happen together and
    // a refusal writes nothing.
    EXPECT_EQ(Count(*s, cap), cap.max) << "nothing written by a refusal";
  }
  s->Close();
}

// Two stores on the same tenant race the last free slot. Each round clears the table and refills
// it to max - 1 (2 rows for max 3), then both threads insert at once. Exactly one must pass and
// one must be refused, for a project-scoped cap and for a tenant-wide one. Ten rounds give the
// interleavings more chances to show a double pass.
TEST_P(ObjectCapTest, ConcurrentInsertsAtTheLimitCannotBothPass) {
  auto a = Open();
  auto b = Open();
  a->DB().Exec("INSERT INTO projects (name, version, created_at) VALUES ('race', 1, 0)");
  struct Race {
    const char* name;
    const char* project;  // "" for a tenant-wide cap
    ObjectCap cap;
    const char* clear;
    const char* insert;
  };
  // Small caps with max 3 keep each round cheap. The rules cap's count argument "race" matches the
  // project its inserts write to.
  const Race races[] = {
      {"project cap", "race",
       ObjectCap{"max_test", 3, "project", "rules", "SELECT COUNT(*) FROM rules WHERE project = ?", {"race"}},
       "DELETE FROM rules",
       "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('race', ?, '{}', 0, 0)"},
      {"tenant-wide cap", "",
       ObjectCap{"max_test", 3, "tenant", "views", "SELECT COUNT(*) FROM views", {}}, "DELETE FROM views",
       "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
       "updated_at) VALUES (?, 'v', '', '{}', '', '[]', 'acct', 1, 0, 0)"},
  };
  for (const Race& r : races) {
    SCOPED_TRACE(r.name);
    for (int round = 0; round < 10; ++round) {
      a->DB().Exec(r.clear);
      for (int i = 0; i < r.cap.max - 1; ++i) {
        // The fill goes through store a only. Store b sees these rows because both stores open the
        // same tenant.
        a->DB().Exec(r.insert, {"pre" + std::to_string(i)});
      }
      // Both threads block in arrive_and_wait until the other has arrived, so the two inserts
      // start as close together as the scheduler allows.
      std::latch start(2);
      std::atomic<int> passed{0}, refused{0};
      // Only a QuotaError counts as a refusal. Any other error, such as a lock or serialisation
      // failure, is reported as a test failure rather than hidden in the tally.
      auto run = [&](Store& s, std::string key) {
        start.arrive_and_wait();
        try {
          Peer::insertUnderCap(s, r.project, r.insert, {key}, r.cap);
          ++passed;
        } catch (const base::Error& e) {
          if (e.As<QuotaError>() != nullptr) {
            ++refused;
          } else {
            ADD_FAILURE() << e.what();
          }
        }
      };
      // std::ref is needed because std::thread copies its arguments, and run takes the Store by
      // reference.
      std::thread ta(run, std::ref(*a), "a" + std::to_string(round));
      std::thread tb(run, std::ref(*b), "b" + std::to_string(round));
      ta.join();
      tb.join();
      EXPECT_EQ(passed.load(), 1);
      EXPECT_EQ(refused.load(), 1);
      // Count through store a confirms the winning row is stored and that nothing beyond max was
      // written.
      EXPECT_EQ(Count(*a, r.cap), r.cap.max);
    }
  }
  a->Close();
  b->Close();
}

// overrideScheduleOpen passes only for a schedule of the given project: another project or an
// unknown ID throws ErrNoRows. Its cap ignores overrides that have ended. 500 rows ending at kNow
// - 1 do not block, while 500 ending at kNow + 1 fill the cap.
TEST_P(ObjectCapTest, OverrideScheduleOpenNeedsTheProjectsScheduleUnderItsCap) {
  auto s = Open();
  s->DB().Exec(
      "INSERT INTO oncall_schedules (id, project, name, definition_json, created_at, updated_at) "
      "VALUES ('sch', 'p', 'primary', '{}', 0, 0)");
  // Ended overrides never block a new one.
  s->DB().Exec(Fill(500, "INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at)",
                    "SELECT 'old' || i, 'sch', 'acct', 0, " + std::to_string(kNow - 1) + ", 0"));
  {
    dialect::Tx tx = s->DB().Begin();
    EXPECT_NO_THROW(Peer::overrideScheduleOpen(*s, tx, "p", "sch", kNow));
    // The same transaction is reused after the first call, so these checks do not depend on a
    // fresh transaction.
    EXPECT_THROW_IS(Peer::overrideScheduleOpen(*s, tx, "other", "sch", kNow), dialect::ErrNoRows);
    EXPECT_THROW_IS(Peer::overrideScheduleOpen(*s, tx, "p", "missing", kNow), dialect::ErrNoRows);
  }
  s->DB().Exec(Fill(500, "INSERT INTO oncall_overrides (id, schedule_id, account_id, starts_at, ends_at, created_at)",
                    "SELECT 'new' || i, 'sch', 'acct', 0, " + std::to_string(kNow + 1) + ", 0"));
  dialect::Tx tx = s->DB().Begin();
  EXPECT_THROW_MSG(Peer::overrideScheduleOpen(*s, tx, "p", "sch", kNow),
                   "store: a schedule may hold at most 500 current or upcoming overrides and 500 exist");
  // The transaction is rolled back explicitly after the refusal, before the store closes.
  tx.Rollback();
  s->Close();
}

// pruneTemplates(200) removes rows whose last_seen is below 200 in every project: 'a' (100) goes.
// 'b' stays although its last_seen equals the argument, and so does 'c' (300) in project 'q'.
TEST_P(ObjectCapTest, PruneTemplatesMakesRoomByAge) {
  auto s = Open();
  s->DB().Exec(
      "INSERT INTO templates (project, sha256, template, first_seen, last_seen) VALUES "
      "('p', 'a', 'x', 0, 100), ('p', 'b', 'y', 0, 200), ('q', 'c', 'z', 0, 300)");
  Peer::pruneTemplates(*s, 200);
  std::vector<std::string> left;
  for (const auto& r : s->DB().Query("SELECT sha256 FROM templates ORDER BY sha256")) left.push_back(r.Text(0));
  EXPECT_EQ(left, (std::vector<std::string>{"b", "c"}));
  s->Close();
}

// Registers each TEST_P of the fixture once per engine.
VN_INSTANTIATE_ENGINES(ObjectCapTest);

}  // namespace object_cap_test
}  // namespace vn::store
