/*
 * Exercises source storage on every engine that VN_INSTANTIATE_ENGINES sets up. Each test starts
 * from a store holding project web, created at kNow. Results are checked through the public Store
 * calls and, where those give no view, through raw SQL; side tables are seeded directly. The
 * project version read by Version() shows that each write that changes a source bumps it exactly
 * once, and that refused or missing-source writes bump nothing. Two tests run only on PostgreSQL.
 * They open extra stores on the same tenant and use a third connection holding a row lock to force
 * a chosen queueing order, then check that neither transaction fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "store/object_cap.h"
#include "store/projects.h"
#include "store/quota_error.h"
#include "store/rules.h"
#include "store/secret_blocks.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/eventually.h"

namespace vn::store {
namespace sources_test {

using ::testing::ElementsAre;
// Tenant id that every minted token carries, as the token pattern in the first test expects.
constexpr const char* kTenant = "000000000000511c";
constexpr std::int64_t kNow = 1'700'000'000;

class SourcesTest : public OpenStoreTest {
 protected:
  SourcesTest() : OpenStoreTest(kTenant) {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    // Nothing is set up for an engine whose test was skipped.
    if (IsSkipped()) return;
    s_->CreateProject("web", kNow);
  }

  // Each version bump moves this by one. After setup plus one source create, it reads 2.
  std::int64_t Version() { return s_->DB().QueryRow("SELECT version FROM projects WHERE name = 'web'").Int(0); }
};

// The token has the shape vni_, the tenant, an underscore, then 48 hex digits. Only its digest is
// stored, and neither a duplicate name nor an unknown project moves the version.
TEST_P(SourcesTest, CreateMintsATokenShownOnceAndKeepsOnlyItsDigest) {
  std::string token = s_->CreateSource("web", "api", false, kNow);
  EXPECT_TRUE(std::regex_match(token, std::regex(std::string("vni_") + kTenant + "_[0-9a-f]{48}"))) << token;
  EXPECT_EQ(s_->DB().QueryRow("SELECT token_sha256 FROM sources WHERE name = 'api'").Text(0), credential::hashToken(token));
  EXPECT_EQ(s_->SourceByToken(token), (SourceIdentity{"web", "api", false}));
  EXPECT_EQ(Version(), 2);

  EXPECT_THROW_IS(s_->CreateSource("web", "api", true, kNow), ErrSourceExists);
  EXPECT_THROW_IS(s_->CreateSource("nope", "api", true, kNow), ErrUnknownProject);
  EXPECT_EQ(Version(), 2);
}

TEST_P(SourcesTest, TheTwoHundredAndFirstSourceIsRefusedUntilOneGoes) {
  // Fills the cap exactly, so the next create is the first one refused.
  for (int i = 0; i < 200; ++i) s_->CreateSource("web", "s" + std::to_string(i), true, kNow);
  try {
    s_->CreateSource("web", "one-more", true, kNow);
    ADD_FAILURE() << "the cap did not refuse";
  } catch (const base::Error& e) {
    ASSERT_NE(e.As<QuotaError>(), nullptr) << e.what();
    EXPECT_EQ(e.As<QuotaError>()->Limit(), "max_sources_per_project");
    EXPECT_EQ(e.As<QuotaError>()->Message(), "a project may hold at most 200 sources and 200 exist");
  }
  // The cap counts sources that exist now, so one delete frees a slot for the refused name.
  ASSERT_TRUE(s_->DeleteSource("web", "s7"));
  s_->CreateSource("web", "one-more", true, kNow);
}

// The version goes from 2 after the create to 3 after the rotation. Rotating a missing source
// leaves it at 3.
TEST_P(SourcesTest, RotationRetiresTheOldTokenAtOnce) {
  std::string old_token = s_->CreateSource("web", "api", true, kNow);
  std::optional<std::string> fresh = s_->RotateSourceToken("web", "api");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, old_token);
  EXPECT_EQ(s_->SourceByToken(old_token), std::nullopt);
  EXPECT_EQ(s_->SourceByToken(*fresh), (SourceIdentity{"web", "api", true}));
  EXPECT_EQ(Version(), 3);
  EXPECT_EQ(s_->RotateSourceToken("web", "missing"), std::nullopt);
  EXPECT_EQ(Version(), 3);
}

// a-host is created later but listed first, because the listing orders by name. The source of
// project other must not appear.
TEST_P(SourcesTest, ListJoinsThePerSourceState) {
  s_->CreateSource("web", "b-job", true, kNow);
  s_->CreateSource("web", "a-host", false, kNow + 1);
  s_->DB().Exec("UPDATE sources SET single_placement = 1, addons_json = '[\"disk\",\"net\"]', agent_version = '1.2.3' "
                "WHERE name = 'a-host'");
  s_->DB().Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES ('web', 'a-host', 99)");
  s_->DB().Exec("INSERT INTO source_monitoring_ack (project, name, acked_at) VALUES ('web', 'a-host', 77)");
  s_->DB().Exec("INSERT INTO source_heartbeat_tokens (project, name, token_sha256, created_at) "
                "VALUES ('web', 'b-job', 'h', 55)");
  s_->DB().Exec("INSERT INTO source_heartbeat_runs (project, name, started_at_ms, last_duration_ms) "
                "VALUES ('web', 'b-job', 1700000000999, 1234)");
  s_->CreateProject("other", kNow);
  s_->CreateSource("other", "elsewhere", true, kNow);

  std::vector<SourceInfo> got = s_->ListSources("web");
  ASSERT_EQ(got.size(), 2u);
  // host has activity 99 and acknowledgement 77 but no heartbeat, so it is not pending. job has a
  // heartbeat minted at 55 and no activity, so it is pending, and its run start of 1700000000999
  // ms lists as 1700000000 s.
  SourceInfo host{"a-host", false, kNow + 1, true, {"disk", "net"}, "1.2.3", 99, 77, std::nullopt, false,
                  std::nullopt, std::nullopt};
  SourceInfo job{"b-job", true, kNow, false, {}, "", std::nullopt, std::nullopt, 55, true, 1'700'000'000, 1234};
  EXPECT_EQ(got[0], host);
  EXPECT_EQ(got[1], job);

  // Once the job reports, its heartbeat is no longer pending.
  s_->DB().Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES ('web', 'b-job', 100)");
  EXPECT_FALSE(s_->ListSources("web")[1].HeartbeatPending);
  // An unknown project gives an empty list rather than an error.
  EXPECT_TRUE(s_->ListSources("nothing").empty());
}

TEST_P(SourcesTest, ADamagedAddonListFailsTheListing) {
  s_->CreateSource("web", "api", true, kNow);
  // An object instead of a list is damage, so the whole listing throws.
  s_->DB().Exec("UPDATE sources SET addons_json = '{\"disk\":1}'");
  EXPECT_THROW_IS(s_->ListSources("web"), base::ErrJSONType);
}

// The missing source leaves the version at 2. Each of the two updates bumps it, to 3 and then 4,
// while the acknowledgement time stays at the first one, kNow + 10.
TEST_P(SourcesTest, UpdateSetsRetentionAndAcknowledgesOnce) {
  s_->CreateSource("web", "api", true, kNow);
  SourceUpdate missing = s_->UpdateSource("web", "gone", false, true, kNow);
  EXPECT_FALSE(missing.Found);
  EXPECT_FALSE(missing.NewlyAcknowledged);
  EXPECT_EQ(Version(), 2);

  SourceUpdate first = s_->UpdateSource("web", "api", false, true, kNow + 10);
  EXPECT_TRUE(first.Found);
  EXPECT_TRUE(first.NewlyAcknowledged);
  SourceUpdate second = s_->UpdateSource("web", "api", false, true, kNow + 20);
  EXPECT_TRUE(second.Found);
  EXPECT_FALSE(second.NewlyAcknowledged);
  std::vector<SourceInfo> got = s_->ListSources("web");
  EXPECT_FALSE(got[0].RetainLogs);
  EXPECT_EQ(got[0].MonitoringAckAt, kNow + 10);
  EXPECT_EQ(Version(), 4);
}

TEST_P(SourcesTest, SinglePlacementNeedsTheSource) {
  s_->CreateSource("web", "api", true, kNow);
  s_->SetSourceSinglePlacement("web", "api", true);
  EXPECT_TRUE(s_->ListSources("web")[0].SinglePlacement);
  s_->SetSourceSinglePlacement("web", "api", false);
  EXPECT_FALSE(s_->ListSources("web")[0].SinglePlacement);
  // Unlike the other updates, this one throws for a missing source instead of returning a flag.
  EXPECT_THROW_IS(s_->SetSourceSinglePlacement("web", "gone", true), ErrUnknownSource);
}

TEST_P(SourcesTest, LastSeenIsAbsentUntilTheSourceReports) {
  s_->CreateSource("web", "api", true, kNow);
  EXPECT_EQ(s_->SourceLastSeen("web", "api"), std::nullopt);
  s_->DB().Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES ('web', 'api', 42)");
  EXPECT_EQ(s_->SourceLastSeen("web", "api"), 42);
}

TEST_P(SourcesTest, DeletingASourceTakesWhatHangsOffItAndKeepsItsHistory) {
  s_->CreateSource("web", "api", true, kNow);
  s_->CreateSource("web", "db", true, kNow);
  for (const char* src : {"api", "db"}) {
    // A quoted SQL literal of the source name. secret_blocks also uses it as the block id.
    const std::string v = std::string("'") + src + "'";
    s_->DB().Exec("INSERT INTO source_agent_tokens (project, name, token_sha256, created_at) VALUES ('web', " + v +
                  ", 'a' || " + v + ", 0)");
    s_->DB().Exec("INSERT INTO source_heartbeat_tokens (project, name, token_sha256, created_at) VALUES ('web', " + v +
                  ", 'h' || " + v + ", 0)");
    s_->DB().Exec("INSERT INTO source_heartbeat_runs (project, name) VALUES ('web', " + v + ")");
    s_->DB().Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES ('web', " + v + ", 1)");
    s_->DB().Exec("INSERT INTO source_monitoring_ack (project, name, acked_at) VALUES ('web', " + v + ", 1)");
    s_->DB().Exec("INSERT INTO secret_findings (project, source, pattern, first_seen, last_seen, count) "
                  "VALUES ('web', " + v + ", 'p', 0, 0, 1)");
    s_->DB().Exec("INSERT INTO secret_blocks (id, project, source, digest, length, created_at, created_by) "
                  "VALUES (" + v + ", 'web', " + v + ", 'd', 1, 0, '')");
    // A log line per source, to show that logs outlive their source.
    s_->DB().Exec("INSERT INTO logs (project, source, level, message, created_at) VALUES ('web', " + v + ", 1, 'm', 0)");
  }
  const std::int64_t version = Version();
  ASSERT_TRUE(s_->DeleteSource("web", "api"));
  EXPECT_EQ(Version(), version + 1);
  for (const char* table : {"sources", "source_agent_tokens", "source_heartbeat_tokens", "source_heartbeat_runs",
                            "source_activity", "source_monitoring_ack"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(s_->DB().QueryRow(std::string("SELECT COUNT(*) FROM ") + table + " WHERE name = 'api'").Int(0), 0);
    EXPECT_EQ(s_->DB().QueryRow(std::string("SELECT COUNT(*) FROM ") + table + " WHERE name = 'db'").Int(0), 1);
  }
  for (const char* table : {"secret_findings", "secret_blocks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(s_->DB().QueryRow(std::string("SELECT COUNT(*) FROM ") + table + " WHERE source = 'api'").Int(0), 0);
    EXPECT_EQ(s_->DB().QueryRow(std::string("SELECT COUNT(*) FROM ") + table + " WHERE source = 'db'").Int(0), 1);
  }
  // Log history is not among the rows a source delete removes.
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM logs WHERE source = 'api'").Int(0), 1);
  // A second delete finds no source and returns false. An unknown project throws instead.
  EXPECT_FALSE(s_->DeleteSource("web", "api"));
  EXPECT_THROW_IS(s_->DeleteSource("nope", "db"), ErrUnknownProject);
}

// A source deleted while it keeps sending: the delete and an ingest group
// of the source that got the sequence row first must wait for each other in
// one order. The group stamps the activity row the delete removes; were the
// delete to take the sequence row only after its deletions, each would wait
// for the other and PostgreSQL would fail one of them. A third handle holds
// the sequence row until both wait for it, so the group comes first.
TEST_P(SourcesTest, ASourceDeletedWhileItSendsTakesTurnsWithItsIngest) {
  if (!IsPostgres()) GTEST_SKIP() << "needs connections that wait on row locks";
  const std::string token = s_->CreateSource("web", "api", true, kNow);
  const std::optional<SourceIdentity> api = s_->SourceByToken(token);
  ASSERT_TRUE(api.has_value());
  // Creates the activity row that the second ingest stamps and the delete removes.
  s_->Ingest(*api, "first", 200, {}, {}, kNow);  // the activity row
  // Separate stores give each party its own connection, so their locks can block one another.
  std::unique_ptr<Store> remover = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
  std::unique_ptr<Store> holder = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
  std::string ingested;
  std::string deleted;
  {
    dialect::Tx tx = holder->DB().Begin();
    // The holder takes the sequence row, so the ingest queues on it first.
    tx.Exec("SELECT value FROM seq WHERE id = 1 FOR UPDATE");
    // Counts sessions in this database blocked on a lock. The holder already owns its lock and is
    // never counted.
    auto waiting = [&] {
      return tx
          .QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                    "datname = current_database()")
          .Int(0);
    };
    std::thread ingest([&] {
      ingested = vn::testing::ErrorText([&] { s_->Ingest(*api, "second", 200, {}, {}, kNow + 1); });
    });
    // The delete starts only once the ingest is queued, so the ingest is first in line for the
    // sequence row.
    const bool ingest_waits = vn::testing::Eventually([&] { return waiting() == 1; });
    std::thread remove([&] {
      deleted = vn::testing::ErrorText([&] {
        if (!remover->DeleteSource("web", "api")) throw ErrUnknownSource;
      });
    });
    const bool both_wait = ingest_waits && vn::testing::Eventually([&] { return waiting() == 2; });
    // Releasing the sequence row lets the queued ingest run first and the delete after it.
    tx.Commit();
    ingest.join();
    remove.join();
    // Asserted only after both joins, so a timed-out wait never leaves threads running.
    ASSERT_TRUE(both_wait);
  }
  holder->Close();
  remover->Close();
  EXPECT_EQ(ingested, "<no error>");
  EXPECT_EQ(deleted, "<no error>");
  // The delete ran after the ingest: it removed the activity row that the ingest had stamped, and
  // both log lines stayed.
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM source_activity WHERE name = 'api'").Int(0), 0);
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM logs WHERE source = 'api'").Int(0), 2);
}

// A source deleted while a member rotates its token, updates it or deletes
// one of its blocked values: the delete takes the project row, then the
// sequence row, then the source's rows. A writer that held one of those rows
// while it waited for the project row would wait on the delete as the delete
// waits on it, and PostgreSQL would fail one of them. A third handle holds
// the project row until the delete and then the writer wait for it, so the
// delete comes first.
TEST_P(SourcesTest, ASourceDeletedWhileAMemberChangesItTakesTurns) {
  if (!IsPostgres()) GTEST_SKIP() << "needs connections that wait on row locks";
  struct Case {
    const char* writer;
    // Changes the source named `name` through `s`; true where it found it.
    std::function<bool(Store& s, const std::string& name)> change;
  };
  // Three writers that each touch a source row or its block: a rotation, an acknowledging update
  // and a block deletion.
  const std::vector<Case> cases = {
      {"rotate", [](Store& s, const std::string& name) { return s.RotateSourceToken("web", name).has_value(); }},
      {"update",
       [](Store& s, const std::string& name) { return s.UpdateSource("web", name, false, true, kNow + 1).Found; }},
      {"unblock",
       [](Store& s, const std::string& name) {
         try {
           DeleteSecretBlock(s, "web", name);
         } catch (const base::Error& e) {
           // A missing block means the delete ran first. This counts as not found rather than as a
           // failure.
           if (e.Is(ErrBlockNotFound)) return false;
           throw;
         }
         return true;
       }},
  };
  std::unique_ptr<Store> remover = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
  std::unique_ptr<Store> holder = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
  // Each case gets its own source, named after its writer, while the same remover and holder are
  // reused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    const std::string name = c.writer;
    s_->CreateSource("web", name, true, kNow);
    // The block id equals the source name, so the unblock writer can find it by name.
    s_->DB().Exec("INSERT INTO secret_blocks (id, project, source, digest, length, created_at, created_by) "
                  "VALUES (?, 'web', ?, 'd', 1, 0, '')",
                  {name, name});
    const std::int64_t version = Version();
    bool found = false;
    std::string changed;
    std::string deleted;
    bool both_wait = false;
    {
      dialect::Tx tx = holder->DB().Begin();
      // The project row is the first row both the delete and each writer lock, so holding it
      // decides their order.
      tx.Exec("SELECT name FROM projects WHERE name = 'web' FOR UPDATE");
      auto waiting = [&] {
        return tx
            .QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                      "datname = current_database()")
            .Int(0);
      };
      std::thread remove([&] {
        deleted = vn::testing::ErrorText([&] {
          if (!remover->DeleteSource("web", name)) throw ErrUnknownSource;
        });
      });
      // The delete must be queued before the writer starts, so it is first in line for the project
      // row.
      const bool remove_waits = vn::testing::Eventually([&] { return waiting() == 1; });
      std::thread change([&] { changed = vn::testing::ErrorText([&] { found = c.change(*s_, name); }); });
      both_wait = remove_waits && vn::testing::Eventually([&] { return waiting() == 2; });
      tx.Commit();
      remove.join();
      change.join();
    }
    ASSERT_TRUE(both_wait);
    EXPECT_EQ(deleted, "<no error>");
    EXPECT_EQ(changed, "<no error>");
    // Either order is sound; the delete, first in line, normally wins.
    EXPECT_EQ(Version(), version + (found ? 2 : 1));
    // Whatever the order, the source, its acknowledgement and its block are all gone once both
    // finish.
    EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM sources WHERE name = ?", {name}).Int(0), 0);
    EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM source_monitoring_ack WHERE name = ?", {name}).Int(0), 0);
    EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM secret_blocks WHERE source = ?", {name}).Int(0), 0);
  }
  holder->Close();
  remover->Close();
}

TEST_P(SourcesTest, ASourceThatRulesNameIsNotDeleted) {
  s_->CreateSource("web", "api", true, kNow);
  // by-match names api among its match sources and by-silence watches it. elsewhere names only db
  // and must not be reported.
  for (const auto& [name, definition] : std::vector<std::pair<std::string, std::string>>{
           {"by-match", R"({"match":{"sources":["db","api"]}})"},
           {"by-silence", R"({"trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":5}})"},
           {"elsewhere", R"({"match":{"sources":["db"]}})"}}) {
    // Rules are inserted directly, so no monitor rows are created for them.
    s_->DB().Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', ?, ?, 0, 0)",
                  {name, definition});
  }
  const std::int64_t version = Version();
  try {
    s_->DeleteSource("web", "api");
    ADD_FAILURE() << "the delete was not refused";
  } catch (const base::Error& e) {
    const auto* ref = e.As<ReferencedError>();
    ASSERT_NE(ref, nullptr) << e.what();
    EXPECT_THAT(ref->Rules(), ElementsAre("by-match", "by-silence"));
    EXPECT_TRUE(ref->Checks().empty());
    // The message lists the rules that refused the delete. Checks are empty, so none are named.
    EXPECT_STREQ(e.what(), "store: source is referenced by rules: by-match, by-silence");
  }
  // The refused delete leaves the source and the version untouched.
  EXPECT_EQ(s_->ListSources("web").size(), 1u);
  EXPECT_EQ(Version(), version);
}

// Runs each test on every engine. The PostgreSQL-only tests skip themselves on the others.
VN_INSTANTIATE_ENGINES(SourcesTest);

}  // namespace sources_test
}  // namespace vn::store
