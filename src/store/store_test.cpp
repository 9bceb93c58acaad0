/*
 * Tests the tenant store on every engine the fixture instantiates, checking what opening leaves
 * behind and what the store's core reads and writes answer. `StoreTest` opens new handles on one
 * tenant under the fixture's tenants root, so a test can reopen the same database or hold two
 * handles at once. `StartingStoreTest` instead starts from the fixture's prepared store and
 * compares it with a tenant opened fresh. Module-internal operations are reached through
 * `StoreTestPeer`, and each test closes the stores it opens itself, except where a test checks
 * what a closed store throws.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <numeric>
#include <regex>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "credential/tokens.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/temp_dir.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store_test_peer.h"

namespace vn::store {
namespace {

using Peer = StoreTestPeer;
// Sixteen lowercase hex characters, the only tenant shape the store accepts; it also reappears as
// the middle part of every token minted for this tenant.
constexpr const char* kTenant = "0123456789abcdef";

using vn::testing::ReadSchema;
using Schema = vn::testing::SchemaColumns;

// Tables with their columns sorted: the column order of `webhook_endpoints`
// differs between the engines (three of its columns come from an upgrade at
// open on SQLite), which nothing reads by position.
Schema Sorted(Schema schema) {
  // Sorts the columns of each table in this by-value copy, so two schemas whose columns were added
  // in different orders still compare equal.
  for (auto& [table, columns] : schema) std::sort(columns.begin(), columns.end());
  return schema;
}

// Reads the ledger's versions in ascending order, so two ledgers can be compared as plain vectors.
std::vector<std::int64_t> LedgerVersions(Store& s) {
  std::vector<std::int64_t> out;
  for (const auto& r : s.DB().Query("SELECT version FROM schema_migrations ORDER BY version")) out.push_back(r.Int(0));
  return out;
}

class StoreTest : public vn::testing::EngineTest {
 protected:
  // Each call opens a new handle on the same tenant's database, which is how tests reopen a store
  // or hold two handles at the same time.
  std::unique_ptr<Store> Open(std::string_view tenant = kTenant) {
    return OpenTestStore(*Dialect(), TenantsRoot(), tenant);
  }
};

// Opening runs every migration's statements once; none of them, nor the
// pages they touched, stays cached for the store's life.
TEST_P(StoreTest, OpenKeepsNoCachesOfItsMigrations) {
  // The first pass migrates a new database and the second reopens an already migrated one; both
  // must start with an empty statement cache.
  for (const char* when : {"new store", "reopened"}) {
    SCOPED_TRACE(when);
    auto s = Open();
    EXPECT_EQ(s->DB().Cached().statements, 0u);
    EXPECT_EQ(s->DB().QueryRow("SELECT COUNT(*) FROM projects WHERE name = ?", {"web"}).Int(0), 0);
    // The count rising to one shows the cache does work, so the zero before it means nothing from
    // migration was kept.
    EXPECT_EQ(s->DB().Cached().statements, 1u) << "later statements are cached";
    s->Close();
  }
}

TEST_P(StoreTest, NewStoreIsFullyMigratedAndReopensUnchanged) {
  auto s = Open();
  std::vector<std::int64_t> want;
  // Versions 5 through 57 with 17 left out: 53 numbers minus one, so the ledger holds 52 rows.
  for (std::int64_t v = 5; v <= 57; ++v) {
    if (v != 17) want.push_back(v);
  }
  EXPECT_EQ(LedgerVersions(*s), want);
  // One row with id 1 and value 0, meaning no sequence number has been drawn yet.
  dialect::Rows seq = s->DB().Query("SELECT id, value FROM seq");
  ASSERT_EQ(seq.size(), 1u);
  EXPECT_EQ(seq[0].Int(0), 1);
  EXPECT_EQ(seq[0].Int(1), 0);
  for (const char* col : {"type", "name", "config_json"}) {
    EXPECT_TRUE(Peer::hasColumn(*s, "webhook_endpoints", col)) << col;
  }
  for (const char* col : {"identity", "identifiers_json", "page_accounts"}) {
    EXPECT_TRUE(Peer::hasColumn(*s, "alerts", col)) << col;
  }
  EXPECT_TRUE(s->DB().QueryOne("SELECT 1 FROM migrations WHERE name = 'configs_backfilled'"));
  Schema schema = ReadSchema(s->DB(), s->Dialect());
  EXPECT_EQ(schema.size(), 60u) << "59 tables and the ledger";
  // On PostgreSQL a SQLite store in a temporary directory serves as the reference, and the columns
  // are sorted before comparing because their order differs between engines.
  if (IsPostgres()) {
    // Both engines must end with the same tables and columns.
    vn::testing::TempDir ref_dir;
    auto d = dialect::NewSqliteDialect();
    auto ref = OpenTestStore(*d, ref_dir.Str(), kTenant);
    EXPECT_EQ(Sorted(schema), Sorted(ReadSchema(ref->DB(), ref->Dialect())));
    ref->Close();
  }
  // An alert written before identities existed.
  s->DB().Exec(
      "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, state, level, count, "
      "last_message, first_seen, last_seen, last_notified_at, updated_seq) "
      "VALUES ('a1', 'p', 'r', 'tsha', 'tpl', '', 'firing', 1, 1, 'm', 0, 0, 0, 0)");
  s->Close();

  // Reopening must not touch the ledger, the schema or the sequence value.
  auto again = Open();
  EXPECT_EQ(LedgerVersions(*again), want);
  EXPECT_EQ(ReadSchema(again->DB(), again->Dialect()), schema);
  EXPECT_EQ(again->DB().QueryRow("SELECT value FROM seq").Int(0), 0);
  EXPECT_EQ(again->DB().QueryRow("SELECT identity FROM alerts WHERE id = 'a1'").Text(0), "tsha");
  again->Close();
}

// Each rejected id breaks the rule in one way: uppercase letters, 15 characters, 17 characters, a
// non-hex 'g', or a dashed name.
TEST(StoreOpenTest, RefusesTenantIDsThatAreNotLowercaseHex) {
  vn::testing::TempDir dir;
  auto d = dialect::NewSqliteDialect();
  EXPECT_THROW_MSG(OpenTestStore(*d, dir.Str(), "0123456789ABCDEF"),
                   "store: invalid tenant id: \"0123456789ABCDEF\"");
  for (const char* id : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "tenant-one-12345"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW_IS(OpenTestStore(*d, dir.Str(), id), ErrInvalidTenantID);
  }
}

// The latch holds both threads until each has arrived, so their draws interleave; each draw runs
// in its own committed transaction on its own handle.
TEST_P(StoreTest, NextSeqFromTwoHandlesIsConsecutive) {
  auto a = Open();
  auto b = Open();
  constexpr int kPerThread = 25;
  std::vector<std::int64_t> got_a, got_b;
  std::latch start(2);
  auto run = [&start](Store& s, std::vector<std::int64_t>& out) {
    start.arrive_and_wait();
    for (int i = 0; i < kPerThread; ++i) {
      dialect::Tx tx = s.DB().Begin();
      out.push_back(Peer::nextSeq(s, tx));
      tx.Commit();
    }
  };
  std::thread ta(run, std::ref(*a), std::ref(got_a));
  std::thread tb(run, std::ref(*b), std::ref(got_b));
  ta.join();
  tb.join();
  std::vector<std::int64_t> all = got_a;
  all.insert(all.end(), got_b.begin(), got_b.end());
  // The two handles together must yield exactly 1 through 50, with no gap and no repeat, whatever
  // the interleaving.
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> want(2 * kPerThread);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(all, want);
  EXPECT_TRUE(std::is_sorted(got_a.begin(), got_a.end()));

  // A rolled-back draw is not kept; the next committed one follows the last.
  {
    dialect::Tx tx = a->DB().Begin();
    EXPECT_EQ(Peer::nextSeq(*a, tx), 2 * kPerThread + 1);
  }
  dialect::Tx tx = a->DB().Begin();
  EXPECT_EQ(Peer::nextSeq(*a, tx), 2 * kPerThread + 1);
  tx.Commit();
}

TEST_P(StoreTest, MintedTokenFindsItsSourceOnlyByDigest) {
  auto s = Open();
  std::string token = s->MintToken();
  // 4 for "vni_", 16 for the tenant, 1 for the underscore and 48 hex characters add up to 69.
  EXPECT_EQ(token.size(), 69u);
  EXPECT_TRUE(std::regex_match(token, std::regex(std::string("vni_") + kTenant + "_[0-9a-f]{48}"))) << token;
  EXPECT_NE(s->MintToken(), token);

  EXPECT_EQ(s->SourceByToken(token), std::nullopt);
  // The row stores only the token's digest, and the lookup must still find the source from the raw
  // token.
  s->DB().Exec("INSERT INTO sources (project, name, token_sha256, retain_logs, created_at) VALUES (?, ?, ?, ?, ?)",
               {"web", "nginx", credential::hashToken(token), 1, 100});
  EXPECT_THAT(s->DB().QueryRow("SELECT token_sha256 FROM sources").Text(0), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(s->SourceByToken(token), (SourceIdentity{"web", "nginx", true}));

  std::string changed = token;
  // Flips the last character between '0' and '1', so the changed token differs from the real one
  // in exactly one position.
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_EQ(s->SourceByToken(changed), std::nullopt);
  EXPECT_EQ(s->SourceByToken(""), std::nullopt);
  EXPECT_EQ(s->SourceByToken(credential::hashToken(token)), std::nullopt) << "the digest itself is not a token";
}

TEST_P(StoreTest, AgentTokenFindsItsSourceWhileTheSourceExists) {
  auto s = Open();
  s->CreateProject("web", 1);
  // An agent token uses the "vnp_" prefix; the source row carries a different ingest token, so
  // only the agent-token table can match this one.
  std::string token = std::string("vnp_") + kTenant + "_" + std::string(48, 'a');
  EXPECT_EQ(s->SourceByAgentToken(token), std::nullopt);
  s->DB().Exec("INSERT INTO sources (project, name, token_sha256, retain_logs, created_at) VALUES (?, ?, ?, ?, ?)",
               {"web", "host1", credential::hashToken("vni_other"), 1, 100});
  s->DB().Exec("INSERT INTO source_agent_tokens (project, name, token_sha256, created_at) VALUES (?, ?, ?, ?)",
               {"web", "host1", credential::hashToken(token), 100});
  EXPECT_EQ(s->SourceByAgentToken(token), (SourceIdentity{"web", "host1", true}));
  EXPECT_EQ(s->SourceByToken(token), std::nullopt) << "an agent token is no ingest token";
  EXPECT_EQ(s->SourceByAgentToken(token.substr(0, token.size() - 1)), std::nullopt);
  EXPECT_EQ(s->SourceByAgentToken(credential::hashToken(token)), std::nullopt);

  // Deleted as the API deletes it: a token the store has just answered
  // must not outlive its source.
  ASSERT_TRUE(s->DeleteSource("web", "host1"));
  EXPECT_EQ(s->SourceByAgentToken(token), std::nullopt) << "the token of a deleted source";
}

// A closed store must throw rather than answer nullopt, or a failed lookup would look like an
// unknown token.
TEST_P(StoreTest, TokenLookUpsThrowStorageFailuresInsteadOfAnsweringUnknown) {
  auto s = Open();
  std::string token = s->MintToken();
  s->Close();
  EXPECT_THROW_IS(s->SourceByToken(token), dialect::ErrDatabaseClosed);
  EXPECT_THROW_IS(s->SourceByAgentToken(token), dialect::ErrDatabaseClosed);
  EXPECT_THROW_IS(s->ProjectExists("web"), dialect::ErrDatabaseClosed);
  // An rfind result of 0 with start position 0 means the error text begins with the given prefix.
  EXPECT_EQ(vn::testing::ErrorText([&] { s->SourceByToken(token); }).rfind("store: look up ingest token: ", 0), 0u);
}

// Names match exactly: a different case or the empty name finds nothing.
TEST_P(StoreTest, ProjectExists) {
  auto s = Open();
  EXPECT_FALSE(s->ProjectExists("web"));
  s->DB().Exec("INSERT INTO projects (name, created_at) VALUES (?, ?)", {"web", 1});
  EXPECT_TRUE(s->ProjectExists("web"));
  EXPECT_FALSE(s->ProjectExists("WEB"));
  EXPECT_FALSE(s->ProjectExists(""));
}

TEST(StoreErrorsTest, TextsArePinned) {
  EXPECT_STREQ(ErrUnknownProject.what(), "store: unknown project");
  EXPECT_STREQ(ErrUnknownToken.what(), "store: unknown token");
  EXPECT_STREQ(ErrInvalidTenantID.what(), "store: invalid tenant id");
  EXPECT_STREQ(errConfigDocument.what(), "store: configuration document does not decode");
}

// A missing project throws from lockProject but only returns false from the best-effort form;
// locking 'web' a second time in the same transaction must not throw.
TEST_P(StoreTest, ProjectLocks) {
  auto s = Open();
  s->DB().Exec("INSERT INTO projects (name, version, created_at) VALUES ('web', 1, 0)");
  dialect::Tx tx = s->DB().Begin();
  EXPECT_THROW_IS(Peer::lockProject(*s, tx, "missing"), ErrUnknownProject);
  tx.Rollback();

  dialect::Tx tx2 = s->DB().Begin();
  EXPECT_NO_THROW(Peer::lockProject(*s, tx2, "web"));
  EXPECT_TRUE(Peer::lockProjectBestEffort(*s, tx2, "web"));
  EXPECT_FALSE(Peer::lockProjectBestEffort(*s, tx2, "missing"));
  EXPECT_FALSE(Peer::lockProjectBestEffort(*s, tx2, ""));
  tx2.Commit();
}

TEST_P(StoreTest, CoreReads) {
  auto s = Open();
  EXPECT_EQ(s->RelayCredential(), std::nullopt);
  EXPECT_TRUE(s->ConfigVersions().empty());

  s->DB().Exec("INSERT INTO projects (name, version, created_at) VALUES ('web', 3, 0), ('api', 1, 0)");
  EXPECT_EQ(s->ConfigVersions(), (std::map<std::string, std::int64_t>{{"api", 1}, {"web", 3}}));

  // Keyless: the relay secret reads back as it was written.
  s->DB().Exec("INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://relay', 'plain', 0)");
  std::optional<RelayCredentials> relay = s->RelayCredential();
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->URL, "https://relay");
  EXPECT_EQ(relay->Secret, "plain");
}

// The ten-second deadline leaves room for a wake to make its round trip through the PostgreSQL
// server.
TEST_P(StoreTest, WakeReleasesTheCurrentWaiters) {
  // On PostgreSQL a wake travels through the server, so waiters are
  // released shortly after, not at once.
  auto soon = [] { return base::Signal::Clock::now() + std::chrono::seconds(10); };
  auto s = Open();
  std::shared_ptr<base::Signal> logs = s->LogNotifier().Wait();
  std::shared_ptr<base::Signal> before = s->WakeChannel();
  EXPECT_FALSE(before->IsClosed());
  Peer::wake(*s);
  EXPECT_TRUE(before->WaitUntil(soon()));
  // The log stream is a notifier of its own: the alerts wake left it alone,
  // and its own signal releases its waiter.
  EXPECT_FALSE(logs->IsClosed());
  s->LogNotifier().Notify();
  EXPECT_TRUE(logs->WaitUntil(soon()));
  s->Close();
}

// ensureColumn checks for the column first, and a failing ALTER is reported with a "table.column"
// prefix.
TEST_P(StoreTest, EnsureColumnAddsOnlyWhatIsMissing) {
  auto s = Open();
  EXPECT_FALSE(Peer::hasColumn(*s, "projects", "extra"));
  Peer::ensureColumn(*s, "projects", "extra", "ALTER TABLE projects ADD COLUMN extra TEXT");
  EXPECT_TRUE(Peer::hasColumn(*s, "projects", "extra"));
  // Present already: the statement is not run (it would fail).
  EXPECT_NO_THROW(Peer::ensureColumn(*s, "projects", "extra", "ALTER TABLE projects ADD COLUMN extra TEXT"));
  std::string err = vn::testing::ErrorText(
      [&] { Peer::ensureColumn(*s, "projects", "other", "ALTER TABLE no_such_table ADD COLUMN other TEXT"); });
  EXPECT_THAT(err, ::testing::StartsWith("store: add projects.other column: "));
}

// Runs every StoreTest case once on each engine the testing library provides.
VN_INSTANTIATE_ENGINES(StoreTest);

// The store a fixture starts with (on PostgreSQL cloned from a database
// where it was migrated once) is what opening a new tenant makes: the same
// tables, ledger and rows, and nothing a test wrote elsewhere.
class StartingStoreTest : public OpenStoreTest {
 protected:
  StartingStoreTest() : OpenStoreTest(kTenant) {}
};

// A second tenant id gives a store that really is opened new, so schema, ledger and the row count
// of every table can be compared with the fixture's.
TEST_P(StartingStoreTest, IsAFreshlyMigratedStore) {
  auto fresh = OpenTestStore(*Dialect(), TenantsRoot(), "fedcba9876543210");
  Schema schema = ReadSchema(s_->DB(), s_->Dialect());
  EXPECT_EQ(schema, ReadSchema(fresh->DB(), fresh->Dialect()));
  EXPECT_EQ(LedgerVersions(*s_), LedgerVersions(*fresh));
  for (const auto& [table, columns] : schema) {
    const std::string count = "SELECT COUNT(*) FROM " + table;
    EXPECT_EQ(s_->DB().QueryRow(count).Int(0), fresh->DB().QueryRow(count).Int(0)) << table;
  }
  fresh->Close();
}

VN_INSTANTIATE_ENGINES(StartingStoreTest);

}  // namespace
}  // namespace vn::store
