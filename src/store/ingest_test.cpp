/*
 * Tests event ingest on each engine that VN_INSTANTIATE_ENGINES supplies. The areas covered are
 * the template, log line and source activity that one event leaves, the template cap, the cutting
 * and cleaning of stored text, the log quota, rule decoding and order, rule matches turning into
 * alerts, and the alert cap for single events and batches. Each test ingests through the store the
 * fixture builds, then reads the tables directly to see what landed. Peer reaches the store's
 * overLogQuota and decodedRules so they can be checked without a full event.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "config/rule.h"
#include "dialect/database.h"
#include "extract/template.h"
#include "obs/registry.h"
#include "store/object_cap.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/ingest_test_fixture.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::store {
namespace ingest_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Peer = StoreTestPeer;
using namespace std::string_literals;

constexpr const char* kTenant = "0000000000016e57";
constexpr std::int64_t kNow = kIngestNow;

class IngestTest : public IngestStoreTest {
 protected:
  IngestTest() : IngestStoreTest(kTenant) {}

  // Reads last_seen straight from the table by hash, so a test can see whether ingest refreshed a
  // template that already exists.
  std::int64_t TemplateLastSeen(const std::string& sha) {
    return s_->DB().QueryRow("SELECT last_seen FROM templates WHERE sha256 = ?", {sha}).Int(0);
  }
  // Fills the templates table up to `n` rows of another project.
  void FillTemplates(std::int64_t n) {
    // The recursive sequence yields rows 1 to n; for example, n = 3 inserts sha-1, sha-2 and sha-3
    // under project 'filler' with both timestamps 0. Because the project differs from 'web', the
    // tests below show that the template cap counts the rows of every project.
    s_->DB().Exec(
        "INSERT INTO templates (project, sha256, template, first_seen, last_seen) "
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?) "
        "SELECT 'filler', 'sha-' || i, 't', 0, 0 FROM seq",
        {n});
  }
};

TEST_P(IngestTest, AnEventStoresItsTemplateLogLineAndActivity) {
  // The user and ip values become placeholders in the template, and host comes from the attribute
  // because the EventFields host is empty.
  IngestResult r = s_->Ingest(kKeeps, "user alice logged in from 10.0.0.1", 0,
                              {{"user", "alice"}, {"ip", "10.0.0.1"}, {"host", "web-1"}}, {"b", "a"}, kNow,
                              {EventFields{"prod", "", "", "trace-1"}});
  EXPECT_EQ(r.TemplateSHA, extract::SHA256("user {{ .user }} logged in from {{ .ip }}"));
  EXPECT_FALSE(r.Alerted);

  dialect::Row t = s_->DB().QueryRow("SELECT project, sha256, template, first_seen, last_seen FROM templates");
  EXPECT_EQ(t.Text(0), "web");
  EXPECT_EQ(t.Text(1), r.TemplateSHA);
  EXPECT_EQ(t.Text(2), "user {{ .user }} logged in from {{ .ip }}");
  EXPECT_EQ(t.Int(3), kNow);
  EXPECT_EQ(t.Int(4), kNow);

  dialect::Row l = s_->DB().QueryRow(
      "SELECT project, source, level, message, keys_json, tags_json, template_sha256, created_at, secret_warning, "
      "env, host, run, trace_id FROM logs");
  EXPECT_EQ(l.Text(0), "web");
  EXPECT_EQ(l.Text(1), "api");
  EXPECT_EQ(l.Int(2), 0);  // the level as given: defaults belong to the API
  EXPECT_EQ(l.Text(3), "user alice logged in from 10.0.0.1");
  // The attributes are written with their keys sorted, not in the order they were given.
  EXPECT_EQ(l.Text(4), R"({"host":"web-1","ip":"10.0.0.1","user":"alice"})");
  // The tags keep the order they were given.
  EXPECT_EQ(l.Text(5), R"(["b","a"])");
  EXPECT_EQ(l.Text(6), r.TemplateSHA);
  EXPECT_EQ(l.Int(7), kNow);
  EXPECT_EQ(l.Int(8), 0);
  EXPECT_EQ(l.Text(9), "prod");
  EXPECT_EQ(l.Text(10), "web-1");  // from the attribute
  EXPECT_EQ(l.Text(11), "");
  EXPECT_EQ(l.Text(12), "trace-1");

  EXPECT_EQ(s_->SourceLastSeen("web", "api"), kNow);
}

TEST_P(IngestTest, ASourceThatDoesNotRetainLogsStoresNoLineButEverythingElse) {
  // kDrops keeps no line, yet the template and the source's last_seen still move.
  IngestResult r = Event(kDrops, "nightly job done");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM templates"), 1);
  EXPECT_EQ(TemplateLastSeen(r.TemplateSHA), kNow);
  EXPECT_EQ(s_->SourceLastSeen("web", "cron"), kNow);
}

TEST_P(IngestTest, ARepeatedTemplateKeepsItsFirstSeenAndMovesItsLastSeen) {
  IngestResult a = Event(kKeeps, "user alice in", {{"user", "alice"}});
  IngestResult b = Event(kKeeps, "user bob in", {{"user", "bob"}}, kNow + 90);
  ASSERT_EQ(a.TemplateSHA, b.TemplateSHA);
  dialect::Row t = s_->DB().QueryRow("SELECT first_seen, last_seen FROM templates");
  EXPECT_EQ(t.Int(0), kNow);
  EXPECT_EQ(t.Int(1), kNow + 90);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 2);
}

TEST_P(IngestTest, AtTheTemplateCapKnownTemplatesStayFreshAndNewOnesAreNotStored) {
  IngestResult known = Event(kKeeps, "known template");
  // The one known row plus kMaxTemplates - 1 filler rows puts the table exactly at the cap.
  FillTemplates(kMaxTemplates - 1);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM templates"), kMaxTemplates);

  // Retention prunes by last_seen: a template still in use must not age.
  Event(kKeeps, "known template", {}, kNow + 3600);
  EXPECT_EQ(TemplateLastSeen(known.TemplateSHA), kNow + 3600);

  // A new template at the cap is not stored, but its line is. That makes three lines: known, known
  // again, and this one.
  IngestResult fresh = Event(kKeeps, "a template never seen");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM templates"), kMaxTemplates);
  EXPECT_EQ(s_->DB().QueryOne("SELECT 1 FROM templates WHERE sha256 = ?", {fresh.TemplateSHA}), std::nullopt);
  // The event itself is processed: its line is stored with its hash.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 3);
}

TEST_P(IngestTest, BelowTheTemplateCapANewTemplateIsStored) {
  // With one slot left the new template fits, which shows it is stored while the count is below
  // kMaxTemplates.
  FillTemplates(kMaxTemplates - 1);
  IngestResult r = Event(kKeeps, "the last one that fits");
  EXPECT_EQ(TemplateLastSeen(r.TemplateSHA), kNow);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM templates"), kMaxTemplates);
}

TEST_P(IngestTest, ALongTemplateIsStoredCutAtACharacterBoundaryAndHashedWhole) {
  // 2047 ASCII bytes then a three-byte character that straddles byte 2048.
  std::string message = std::string(2047, 'a') + "\xE2\x82\xAC" + "tail";
  // The cut drops the whole euro sign rather than splitting it, so the stored template is the 2047
  // 'a' bytes. The hash and the log message still cover the full text.
  IngestResult r = Event(kKeeps, message);
  EXPECT_EQ(r.TemplateSHA, extract::SHA256(message));
  EXPECT_EQ(s_->DB().QueryRow("SELECT template FROM templates").Text(0), std::string(2047, 'a'));
  EXPECT_EQ(s_->DB().QueryRow("SELECT message FROM logs").Text(0), message);
}

TEST_P(IngestTest, UnstorableBytesAreStoredAsReplacementCharacters) {
  // The s suffix keeps the embedded NUL in the string. Both the NUL and \xFF become U+FFFD, and
  // the hash is taken over the cleaned text.
  IngestResult r = Event(kKeeps, "bad \xFF byte and nul \x00 here"s);
  const std::string want = "bad \xEF\xBF\xBD byte and nul \xEF\xBF\xBD here";
  EXPECT_EQ(s_->DB().QueryRow("SELECT message FROM logs").Text(0), want);
  EXPECT_EQ(s_->DB().QueryRow("SELECT template FROM templates").Text(0), want);
  EXPECT_EQ(r.TemplateSHA, extract::SHA256(want));
}

TEST_P(IngestTest, UnstorableBytesInTheFieldsAreStoredAsReplacementCharactersOnEveryEngine) {
  // PostgreSQL refuses a NUL in text outright: without the cleaning the
  // event failed there, and its client retried it for ever.
  s_->Ingest(kKeeps, "fields", 200, {{"run", "r\x00n"s}}, {}, kNow,
             {EventFields{"pr\x00" "d"s, "h\xFFst", "", "t\x00"s}});
  dialect::Row row = s_->DB().QueryRow("SELECT env, host, run, trace_id FROM logs");
  EXPECT_EQ(row.Text(0), "pr\xEF\xBF\xBD" "d");
  EXPECT_EQ(row.Text(1), "h\xEF\xBF\xBDst");
  EXPECT_EQ(row.Text(2), "r\xEF\xBF\xBDn");  // taken from the attribute, cleaned likewise
  EXPECT_EQ(row.Text(3), "t\xEF\xBF\xBD");
}

TEST_P(IngestTest, ALongEnvAttributeStaysInTheKeysButNotInTheColumn) {
  // Only the 129-byte env is too long for the column, so the column stays empty. Both values
  // remain in keys_json; the 128-'e' substring matches both.
  const std::string long_env(129, 'e');
  Event(kKeeps, "one", {{"env", long_env}});
  Event(kKeeps, "two", {{"env", std::string(128, 'e')}});
  std::vector<std::string> envs;
  for (const dialect::Row& row : s_->DB().Query("SELECT env, keys_json FROM logs ORDER BY id")) {
    envs.push_back(row.Text(0));
    EXPECT_THAT(row.Text(1), HasSubstr(std::string(128, 'e')));
  }
  EXPECT_THAT(envs, ElementsAre("", std::string(128, 'e')));
}

TEST_P(IngestTest, AtTheLogQuotaTheLineIsSkippedAndTheEventStillProcessed) {
  // The counts below show a cap of two lines here.
  s_->SetQuota(0, 2, 0);
  Event(kKeeps, "one");
  Event(kDrops, "not a line");
  // A row of another project counts toward the quota, which brings the total to two: "one" plus
  // this row.
  s_->DB().Exec(
      "INSERT INTO logs (project, source, level, message, created_at) VALUES ('other', 'x', 200, 'm', 0)");
  IngestResult r = Event(kKeeps, "over the quota", {}, kNow + 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 2);
  EXPECT_EQ(TemplateLastSeen(r.TemplateSHA), kNow + 5);
  EXPECT_EQ(s_->SourceLastSeen("web", "api"), kNow + 5);

  // Lines deleted behind ingest's back free room again.
  s_->DB().Exec("DELETE FROM logs");
  Event(kKeeps, "room again");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 1);

  // Without a quota every line is stored.
  s_->SetQuota(0, 0, 0);
  // Zero lifts the quota: the one line from before plus these three makes four.
  for (int i = 0; i < 3; ++i) Event(kKeeps, "unlimited");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 4);
}

TEST_P(IngestTest, ALogCountThatFailsFailsTheEventInsteadOfLiftingTheQuota) {
  s_->SetQuota(0, 10, 0);
  vn::testing::HideTable(s_->DB(), "logs");
  {
    dialect::Tx tx = s_->DB().Begin();
    EXPECT_THROW(Peer::overLogQuota(*s_, tx), base::Error);
  }
  // The failure undoes the whole event; the quota is not treated as met or ignored.
  EXPECT_THROW(Event(kKeeps, "lost?"), base::Error);
  // Nothing of the event remains.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM templates"), 0);
  EXPECT_EQ(s_->SourceLastSeen("web", "api"), std::nullopt);
}

TEST_P(IngestTest, WithoutALogQuotaNoCountIsNeeded) {
  // With no log quota set, the hidden table is never read, so no error is raised.
  vn::testing::HideTable(s_->DB(), "logs");
  dialect::Tx tx = s_->DB().Begin();
  EXPECT_FALSE(Peer::overLogQuota(*s_, tx));
}

TEST_P(IngestTest, ARuleThatNoLongerDecodesIsSkippedLoggedAndCounted) {
  StoreRule("a-broken", "{not json");
  StoreRule("b-fine", R"({"match":{"min_level":100}})");
  StoreRule("c-broken", R"({"match":"nope"})");
  // Each decode of the stored rows counts its failures. Two broken rules add two on each read.
  const obs::Counter failures = obs::Default().NewCounter("vigilnest_rule_decode_failures_total", "");
  const std::uint64_t before = failures.Value();

  testing::LogCapture logs;
  std::vector<std::shared_ptr<const config::Rule>> rules = Peer::decodedRules(*s_, "web");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->name, "b-fine");
  EXPECT_EQ(failures.Value(), before + 2);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("2 stored rule(s) do not decode"));
  EXPECT_THAT(lines[0], HasSubstr("\"a-broken\""));

  // The next event meets the same rows: counted again, not logged again.
  IngestResult r = Event(kKeeps, "still stored");
  EXPECT_FALSE(r.TemplateSHA.empty());
  EXPECT_EQ(failures.Value(), before + 4);
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 1);
}

TEST_P(IngestTest, RulesAreReadInNameOrder) {
  // The expected order matches byte order, where 'A' (65) sorts before 'a' (97).
  for (const char* name : {"zeta", "Alpha", "mid", "alpha"}) StoreRule(name, R"({"match":{"min_level":100}})");
  std::vector<std::string> names;
  for (const auto& r : Peer::decodedRules(*s_, "web")) names.push_back(r->name);
  EXPECT_THAT(names, ElementsAre("Alpha", "alpha", "mid", "zeta"));
}

// The decoded rules follow the stored text. Two rules with the same definition still come back as
// two rules under their own names.
TEST_P(IngestTest, AnEditedRuleIsReadAgainAndTwoRulesOfOneTextKeepTheirNames) {
  StoreRule("a", R"({"match":{"min_level":100}})");
  StoreRule("b", R"({"match":{"min_level":100}})");
  ASSERT_EQ(Peer::decodedRules(*s_, "web").size(), 2u);
  s_->DB().Exec("UPDATE rules SET definition_json = ? WHERE name = 'b'", {R"({"match":{"min_level":400}})"});
  std::vector<std::shared_ptr<const config::Rule>> rules = Peer::decodedRules(*s_, "web");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->name, "a");
  EXPECT_EQ(rules[0]->match.min_level, 100);
  EXPECT_EQ(rules[1]->name, "b");
  EXPECT_EQ(rules[1]->match.min_level, 400);
  s_->DB().Exec("DELETE FROM rules WHERE name = 'a'");
  EXPECT_EQ(Peer::decodedRules(*s_, "web").size(), 1u);
}

TEST_P(IngestTest, AMatchingRuleAlertsAndAnEventMatchingNoneDoesNot) {
  StoreRule("boom", R"({"match":{"min_level":100,"template_contains":"boom"}})");
  // A source_silent trigger does not match single events, so only "boom" can alert.
  StoreRule("quiet", R"({"trigger":{"type":"source_silent","sources":["api"],"silent_for_minutes":10}})");
  EXPECT_FALSE(Event(kKeeps, "all is well").Alerted);
  EXPECT_TRUE(Event(kKeeps, "boom").Alerted);
  // A second event only bumps the alert: still alerted.
  EXPECT_TRUE(Event(kKeeps, "boom", {}, kNow + 60).Alerted);
  // One alert row whose count is two: the second match bumped it instead of adding a row.
  dialect::Row a = s_->DB().QueryRow("SELECT COUNT(*), MAX(count), MAX(rule) FROM alerts");
  EXPECT_EQ(a.Int(0), 1);
  EXPECT_EQ(a.Int(1), 2);
  EXPECT_EQ(a.Text(2), "boom");
}

TEST_P(IngestTest, RulesMatchTheWholeTemplateNotItsStoredCut) {
  StoreRule("tail", R"({"match":{"min_level":100,"template_contains":"needle"}})");
  // The 3000-byte prefix pushes "needle" past the stored cut, and the rule still matches.
  EXPECT_TRUE(Event(kKeeps, std::string(3000, 'x') + " needle").Alerted);
}

TEST_P(IngestTest, TheRulesThatDecodeStillAlertBesideOneThatDoesNot) {
  StoreRule("a-broken", "{not json");
  StoreRule("b-fine", R"({"match":{"min_level":100}})");
  IngestResult r = Event(kKeeps, "still alerting");
  EXPECT_TRUE(r.Alerted);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE rule = 'b-fine'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 1);
}

TEST_P(IngestTest, AnEventRefusedByTheAlertCapLeavesNothingBehind) {
  StoreRule("all", R"({"match":{"min_level":100}})");
  // The first argument caps alerts at one here.
  s_->SetQuota(1, 0, 0);
  IngestResult first = Event(kKeeps, "first template", {}, kNow);
  ASSERT_TRUE(first.Alerted);
  // A second template needs a second alert: past the cap of one.
  EXPECT_THROW_IS(Event(kKeeps, "second template", {}, kNow + 10), ErrQuotaExceeded);
  // Every write of the refused event is undone: one template, one line, one alert, and last_seen
  // is still kNow.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM templates"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 1);
  EXPECT_EQ(s_->SourceLastSeen("web", "api"), kNow);
  // Bumping the alert that exists is no new alert.
  EXPECT_TRUE(Event(kKeeps, "first template", {}, kNow + 20).Alerted);
}

TEST_P(IngestTest, ABatchKeepsItsEventsWhenOneOfThemIsRefused) {
  StoreRule("all", R"({"match":{"min_level":100}})");
  s_->SetQuota(1, 0, 0);
  // The third event repeats the first template with a host, so it bumps the existing alert instead
  // of needing a new one.
  const std::vector<IngestItem> batch = {
      {"first template", 300, {}, {}, {}},
      // A second template needs a second alert: past the cap of one.
      {"second template", 300, {}, {}, {}},
      {"first template", 300, {{"host", "web-1"}}, {}, {}},
  };
  // Each item gets its own outcome. A refused item's writes are undone while the others in the
  // same transaction stay.
  std::vector<IngestOutcome> got = s_->IngestBatch(kKeeps, batch, kNow);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].Err);
  EXPECT_TRUE(got[0].Result.Alerted);
  ASSERT_TRUE(got[1].Err);
  EXPECT_THROW_IS(std::rethrow_exception(got[1].Err), ErrQuotaExceeded);
  EXPECT_FALSE(got[2].Err);
  EXPECT_TRUE(got[2].Result.Alerted);
  EXPECT_EQ(got[2].Result.TemplateSHA, got[0].Result.TemplateSHA);
  // Nothing of the refused event, everything of the others, and the later
  // event still saw what the earlier one wrote in the same transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM templates"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE host = 'web-1'"), 1);
  // The first and third events both land on the single alert, bringing its count to two.
  EXPECT_EQ(Count("SELECT count FROM alerts"), 2);
}

// Runs every IngestTest case once per engine.
VN_INSTANTIATE_ENGINES(IngestTest);

}  // namespace ingest_test
}  // namespace vn::store
