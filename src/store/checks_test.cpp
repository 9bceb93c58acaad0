/*
 * Tests, run once per database engine, how the store keeps a project's checks: create, read, list,
 * update and delete, the rule a check owns through alert_if, the sources a check must name, what
 * deleting takes with it, and the wake a write sends. The tests rely on projects "web" and "api"
 * and sources such as "db", "cache" and "edge" already existing in the fixture. Each writes
 * through s_ and reads back through GetCheck, ListChecks, Column or Version. Refused writes are
 * checked to leave no row, rule or version bump behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/signal.h"
#include "store/check_test_fixture.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds nothing to CheckStoreTest; it gives the parameterised tests the suite name that
// VN_INSTANTIATE_ENGINES instantiates.
class ChecksTest : public CheckStoreTest {};

// The check names in the order given, so ElementsAre pins both which checks came back and their
// order.
std::vector<std::string> Names(const std::vector<config::Check>& checks) {
  std::vector<std::string> out;
  for (const config::Check& c : checks) out.push_back(c.name);
  return out;
}

// joinNames sorts by byte value, so upper case comes first: {"b", "a", "B"} gives "B, a, b".
TEST(ChecksErrors, TextsArePinned) {
  EXPECT_STREQ(ErrCheckExists.what(), "store: check already exists");
  EXPECT_EQ(joinNames({"b", "a", "B"}), "B, a, b");
}

// Defaults filled on create: the timeout depends on the addon, and an unknown kind ("nosuch") gets
// the same 10 seconds as tcpcheck.
TEST_P(ChecksTest, CreateReadListWithDefaultsAndEmptyLists) {
  EXPECT_THAT(s_->ListChecks("web"), IsEmpty());
  struct Case {
    std::string addon;
    std::int64_t timeout;
  };
  for (const Case& c : {Case{"browsercheck", 60}, Case{"synthetic", 30}, Case{"tcpcheck", 10}, Case{"nosuch", 10}}) {
    SCOPED_TRACE(c.addon);
    config::Check check = Make(c.addon, c.addon, "{}", {});
    // An empty `with` must still be stored as "{}", and no sources as "[]", never NULL.
    check.with.clear();
    s_->CreateCheck("web", kCheckNow, check);
    std::optional<CheckInfo> got = s_->GetCheck("web", c.addon);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->timeout_seconds, c.timeout);
    EXPECT_EQ(Column("params_json", "web", c.addon), "{}");
    EXPECT_EQ(Column("sources_json", "web", c.addon), "[]");
    EXPECT_EQ(got->enabled, std::optional<bool>(true));
    EXPECT_EQ(got->CreatedAt, kCheckNow);
    std::string json = base::EncodeJSON(CheckInfoJSON(*got));
    // An empty sources list stays in the JSON answer rather than being omitted.
    EXPECT_NE(json.find(R"("sources":[])"), std::string::npos) << json;
  }
  std::vector<CheckInfo> list = s_->ListChecks("web");
  // ListChecks answers by name: browsercheck, nosuch, synthetic, tcpcheck.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "browsercheck");
  EXPECT_EQ(list[3].name, "tcpcheck");
  EXPECT_FALSE(s_->GetCheck("web", "missing"));
}

// The project version moves by exactly one per write that changes something, and not at all for a
// refused create, an update of an absent check, or a delete of an absent check.
TEST_P(ChecksTest, NamesAreUniquePerProjectAndEveryWriteBumpsTheVersionOnce) {
  const std::int64_t v0 = Version("web");
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db"}));
  EXPECT_EQ(Version("web"), v0 + 1);
  s_->CreateCheck("api", kCheckNow, HTTP("home", {"db"}));
  EXPECT_THROW_IS(s_->CreateCheck("web", kCheckNow, HTTP("home", {"cache"})), ErrCheckExists);
  EXPECT_EQ(Version("web"), v0 + 1) << "a refused write leaves the version";
  EXPECT_THAT(s_->GetCheck("web", "home")->sources, ElementsAre("db")) << "the first check is untouched";

  CheckChange up = s_->UpdateCheck("web", kCheckNow + 5, HTTP("home", {"cache"}));
  EXPECT_TRUE(up.Found);
  EXPECT_EQ(Version("web"), v0 + 2);
  EXPECT_EQ(s_->GetCheck("web", "home")->UpdatedAt, kCheckNow + 5);
  // Update never creates: an absent name reports Found false.
  EXPECT_FALSE(s_->UpdateCheck("web", kCheckNow, HTTP("nope", {"db"})).Found);
  EXPECT_EQ(Version("web"), v0 + 2);

  EXPECT_FALSE(s_->DeleteCheck("web", "nope", kCheckNow).Found);
  EXPECT_EQ(Version("web"), v0 + 2) << "deleting an absent check changes nothing";
  EXPECT_TRUE(s_->DeleteCheck("web", "home", kCheckNow).Found);
  EXPECT_EQ(Version("web"), v0 + 3);
  EXPECT_FALSE(s_->GetCheck("web", "home"));
  EXPECT_TRUE(s_->GetCheck("api", "home"));
  EXPECT_THROW_IS(s_->CreateCheck("gone", kCheckNow, HTTP("x", {})), ErrUnknownProject);
  EXPECT_THROW_IS(s_->DeleteCheck("gone", "x", kCheckNow), ErrUnknownProject);
}

// "eu-fra" is not a source of "web" beforehand, so the check is admitted only because the fleet
// list creates the source in the same write.
TEST_P(ChecksTest, AFleetSourceMayBeNamedInTheWriteThatCreatesIt) {
  FleetSource fleet;
  fleet.Name = "eu-fra";
  s_->CreateCheckWith("web", {fleet}, kCheckNow, HTTP("home", {"eu-fra"}));
  EXPECT_TRUE(s_->GetCheck("web", "home"));
  s_->CreateCheckWith("web", {}, kCheckNow, HTTP("plain", {"db"}));
  EXPECT_TRUE(s_->GetCheck("web", "plain")) << "an empty list is no fleet at all";
}

// Every unknown name is reported, in list order, before anything is stored; names match
// case-sensitively, so "Db" is unknown while "db" is known.
TEST_P(ChecksTest, UnknownSourcesAreRefusedTogether) {
  EXPECT_THAT(Problems([&] { s_->CreateCheck("web", kCheckNow, HTTP("home", {"nope", "db", "Db"})); }),
              ElementsAre("unknown source \"nope\"", "unknown source \"Db\""));
  EXPECT_FALSE(s_->GetCheck("web", "home"));
}

// The owned rule "<check> is down" exists only while the check has alert_if; removing alert_if or
// deleting the check detaches the rule, which survives as an ordinary rule.
TEST_P(ChecksTest, TheOwnedRuleIsCreatedAdoptedDetachedAndKept) {
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db", "cache"}));
  EXPECT_EQ(Column("alert_rule", "web", "home"), "NULL");
  EXPECT_FALSE(s_->GetRule("web", "home is down"));

  config::Check with_alert = HTTP("home", {"db", "cache"});
  with_alert.alert_if = config::AlertIf{2};
  EXPECT_EQ(s_->UpdateCheck("web", kCheckNow, with_alert).DetachedRule, "");
  std::optional<RuleInfo> rule = s_->GetRule("web", "home is down");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->OwnedByCheck, "home");
  EXPECT_EQ(s_->GetCheck("web", "home")->alert_if->down_from, 2);

  CheckChange detached = s_->UpdateCheck("web", kCheckNow, HTTP("home", {"db", "cache"}));
  EXPECT_EQ(detached.DetachedRule, "home is down");
  EXPECT_TRUE(s_->GetRule("web", "home is down")) << "the rule stays as an ordinary rule";
  EXPECT_FALSE(s_->GetCheck("web", "home")->alert_if);

  // An existing rule of the name is taken over, keeping what the check
  // does not set.
  config::Rule existing = s_->GetRule("web", "home is down").value();
  existing.renotify_minutes = 45;
  ASSERT_TRUE(s_->UpdateRule("web", existing, kCheckNow));
  EXPECT_EQ(s_->UpdateCheck("web", kCheckNow, with_alert).DetachedRule, "");
  EXPECT_EQ(s_->GetRule("web", "home is down")->renotify_minutes, 45);
  EXPECT_EQ(s_->DeleteCheck("web", "home", kCheckNow).DetachedRule, "home is down");
  EXPECT_TRUE(s_->GetRule("web", "home is down"));
}

// down_from is checked against the number of sources named: 3 against two sources is refused, and
// a check with no sources counts 0.
TEST_P(ChecksTest, DownFromAboveTheVantagePointsCountsTheSourcesNamed) {
  config::Check two = HTTP("home", {"db", "cache"});
  two.alert_if = config::AlertIf{3};
  EXPECT_THAT(Problems([&] { s_->CreateCheck("web", kCheckNow, two); }),
              ElementsAre("alert_if.down_from: 3 vantage points requested, 2 named"));
  config::Check placed = Make("exp", "domainexpiry", R"({"domain":"example.com"})", {}, 86400);
  placed.alert_if = config::AlertIf{2};
  EXPECT_THAT(Problems([&] { s_->CreateCheck("web", kCheckNow, placed); }),
              ElementsAre("alert_if.down_from: 2 vantage points requested, 0 named"));
  EXPECT_THAT(s_->ListChecks("web"), IsEmpty()) << "nothing of a refused write remains";
  EXPECT_FALSE(s_->GetRule("web", "home is down"));
}

TEST_P(ChecksTest, ChecksNamingMatchesExactlyAndSkipsLocalOnlyAndDisabled) {
  // A source "Db" is created so that a check may name it; ChecksNaming must then tell it apart
  // from "db".
  s_->CreateSource("web", "Db", false, 1);
  s_->CreateCheck("web", kCheckNow, HTTP("a-http", {"db"}));
  s_->CreateCheck("web", kCheckNow, HTTP("b-other-case", {"Db"}));
  config::Check off = HTTP("c-off", {"db"});
  off.enabled = false;
  s_->CreateCheck("web", kCheckNow, off);
  s_->CreateCheck("web", kCheckNow, Make("d-logs", "logwatch", "{}", {"db"}));
  s_->CreateCheck("web", kCheckNow, Make("e-ssh", "sshcheck", "{}", {"db"}));
  s_->CreateCheck("web", kCheckNow, Make("f-future", "kind-from-later", "{}", {"db", "cache"}));
  std::vector<config::Check> got = s_->ChecksNaming("web", "db");
  // c-off is disabled and d-logs (logwatch) and e-ssh (sshcheck) are left out, while the unknown
  // kind f-future is still answered.
  EXPECT_THAT(Names(got), ElementsAre("a-http", "f-future"));
  EXPECT_EQ(got[0].with.at("url").Text(), "https://example.com/");
  // ChecksNaming answers `with` in full but no alert_if.
  EXPECT_FALSE(got[0].alert_if);
  EXPECT_THAT(Names(s_->ChecksNaming("web", "Db")), ElementsAre("b-other-case"));
  EXPECT_THAT(Names(s_->ChecksNaming("api", "db")), IsEmpty());
}

// DeleteSource refuses while any check names the source, listing those checks sorted; an
// unreferenced source ("edge") deletes at once.
TEST_P(ChecksTest, ASourceNamedByAChecksCannotBeDeleted) {
  s_->CreateCheck("web", kCheckNow, HTTP("zeta", {"db"}));
  s_->CreateCheck("web", kCheckNow, HTTP("alpha", {"cache", "db"}));
  EXPECT_THROW_MSG(s_->DeleteSource("web", "db"), "store: source is referenced by checks: alpha, zeta");
  EXPECT_TRUE(s_->DeleteSource("web", "edge"));
  s_->DeleteCheck("web", "zeta", kCheckNow);
  s_->DeleteCheck("web", "alpha", kCheckNow);
  EXPECT_TRUE(s_->DeleteSource("web", "db"));
}

TEST_P(ChecksTest, DeleteTakesHistoryAndMaintenanceScopeWithIt) {
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db"}));
  // Rows are inserted directly so that the test does not depend on the state and script-version
  // writers.
  s_->DB().Exec(
      "INSERT INTO check_state (project, check_name, source, status, since, last_run, consecutive) "
      "VALUES ('web', 'home', 'db', 'up', 1, 1, 1)");
  s_->DB().Exec(
      "INSERT INTO browser_script_versions (project, check_name, version, sha256, bytes, script, created_at) "
      "VALUES ('web', 'home', 3, 'h', 1, 's', 1)");
  // Version 3 is read back from the inserted row, both as ScriptVersion and as ChecksNaming's
  // run_script_version.
  EXPECT_EQ(s_->GetCheck("web", "home")->ScriptVersion, 3);
  EXPECT_EQ(s_->ChecksNaming("web", "db").at(0).run_script_version, 3);
  s_->DeleteCheck("web", "home", kCheckNow);
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM check_state").Int(0), 0);
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM browser_script_versions").Int(0), 0);
}

// The third argument of CreateSource is what SourceRetainLogs answers; an absent source or project
// answers nullopt.
TEST_P(ChecksTest, ReservedSourcesAndRetainLogs) {
  s_->CreateSource("web", "eu-fra", true, 1);
  s_->CreateSource("api", "us-abc", false, 1);
  s_->CreateSource("api", "eu-fran", false, 1);
  // ReservedSources is ordered by project, then name, and "eu-fran" is not among them.
  EXPECT_EQ(s_->ReservedSources(), (std::vector<SourceRef>{{"api", "us-abc"}, {"web", "eu-fra"}}));
  EXPECT_EQ(s_->SourceRetainLogs("web", "eu-fra"), std::optional<bool>(true));
  EXPECT_EQ(s_->SourceRetainLogs("web", "db"), std::optional<bool>(false));
  EXPECT_EQ(s_->SourceRetainLogs("web", "nope"), std::nullopt);
  EXPECT_EQ(s_->ProjectVersion("nope"), std::nullopt);
}

TEST_P(ChecksTest, AWriteWakesTheAlertStreamAfterCommit) {
  // The wake arrives after commit, and on PostgreSQL only through its listener, hence the wait
  // rather than a direct check.
  std::shared_ptr<base::Signal> woken = s_->WakeChannel();
  // PostgreSQL delivers the wake through its listener: wait for it.
  const auto patience = std::chrono::seconds(30);
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db"}));
  EXPECT_TRUE(woken->WaitUntil(std::chrono::steady_clock::now() + patience));
  // A fresh channel is taken before the delete so that the create's wake cannot satisfy the second
  // wait.
  woken = s_->WakeChannel();
  s_->DeleteCheck("web", "home", kCheckNow);
  EXPECT_TRUE(woken->WaitUntil(std::chrono::steady_clock::now() + patience));
}

// Runs each TEST_P of ChecksTest against every engine the macro lists.
VN_INSTANTIATE_ENGINES(ChecksTest);

}  // namespace
}  // namespace vn::store
