/*
 * Tests the rule error texts, the JSON of RuleInfo and the store's rule reads, with the read tests
 * parameterized through VN_INSTANTIATE_ENGINES. RulesReadTest writes rows straight into the rules
 * and checks tables, so stored names, owning checks and damaged definitions can be set up without
 * going through rule writes. The read tests check name order in bytes, names taken from rows, the
 * project limits and how a damaged row affects each reader.
 */
#include "store/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "dialect/database.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::store {
namespace rules_test {

using ::testing::ElementsAre;
// The tenant id handed to the store each test opens.
constexpr const char* kTenant = "00000000000a1e50";

TEST(RuleErrorsTest, Texts) {
  EXPECT_STREQ(ErrRuleExists.what(), "store: rule already exists");

  // Checks given as {y, x} show that only the text is sorted.
  ReferencedError both("source", {"a", "b"}, {"y", "x"});
  EXPECT_STREQ(both.what(), "store: source is referenced by rules: a, b; checks: x, y");
  EXPECT_THAT(both.Checks(), ElementsAre("y", "x")) << "the list itself keeps the caller's order";
  EXPECT_STREQ(ReferencedError("oncall_schedule", {"r1"}).what(), "store: oncall_schedule is referenced by rules: r1");
  EXPECT_STREQ(ReferencedError("source", {}, {"c"}).what(), "store: source is referenced by checks: c");

  RefError ref({R"(unknown source "db")", R"(unknown action "page")"});
  EXPECT_STREQ(ref.what(), R"(store: unknown source "db"; unknown action "page")");
  // Wrapping keeps the typed error reachable through As<>, together with its fields.
  base::Error wrapped = base::Wrap(ref, "create rule");
  ASSERT_NE(wrapped.As<RefError>(), nullptr);
  EXPECT_EQ(wrapped.As<RefError>()->Problems().size(), 2u);
  EXPECT_EQ(base::Wrap(both, "delete").As<ReferencedError>()->Kind(), "source");
}

TEST(RuleInfoJSONTest, RuleKeysThenExtras) {
  RuleInfo info;
  static_cast<config::Rule&>(info) = config::DecodeRule(R"({"name":"r","match":{"min_level":3}})");
  info.CreatedAt = 10;
  info.UpdatedAt = 20;
  // The rule's own encoding adds renotify_minutes, while owned_by_check and muted_until are left
  // out when empty or absent.
  EXPECT_EQ(base::EncodeJSON(RuleInfoJSON(info)),
            R"({"name":"r","match":{"min_level":3},"renotify_minutes":0,"created_at":10,"updated_at":20})");
  info.OwnedByCheck = "ping";
  info.MutedUntil = 99;
  EXPECT_EQ(base::EncodeJSON(RuleInfoJSON(info)),
            R"({"name":"r","match":{"min_level":3},"renotify_minutes":0,"owned_by_check":"ping","created_at":10,"updated_at":20,)"
            R"("muted_until":99})");
}

class RulesReadTest : public OpenStoreTest {
 protected:
  RulesReadTest() : OpenStoreTest(kTenant) {}

  // Writes the row directly, so any JSON, damaged JSON included, can be stored; updated_at is at +
  // 1, so the default gives 5 and 6.
  void Put(const std::string& project, const std::string& name, const std::string& json, std::int64_t at = 5) {
    s_->DB().Exec(
        "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
        {project, name, json, at, at + 1});
  }
  // Inserts a check whose alert_rule is `rule`, or NULL for nullopt.
  void Check(const std::string& project, const std::string& name, std::optional<std::string> rule) {
    s_->DB().Exec(
        "INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, alert_rule, "
        "created_at, updated_at) VALUES (?, ?, 'http', '{}', 60, '[]', ?, 0, 0)",
        {project, name, rule});
  }
};

TEST_P(RulesReadTest, ListInByteOrderWithNamesFromRows) {
  Put("web", "b", R"({"name":"","match":{"min_level":2}})");
  // The stored name "stored-name" must give way to the row name "a".
  Put("web", "a", R"({"name":"stored-name","match":{"tags":["x"]}})");
  Put("web", "B", R"({"name":"","match":{"min_level":1}})");
  // A rule of another project, which must not appear in web's list.
  Put("api", "z", R"({"name":"","match":{"min_level":1}})");

  std::vector<RuleInfo> list = s_->ListRules("web");
  std::vector<std::string> names;
  for (const RuleInfo& r : list) names.push_back(r.name);
  // Byte order puts "B" (0x42) before "a" (0x61) and "b".
  EXPECT_THAT(names, ElementsAre("B", "a", "b"));
  EXPECT_EQ(list[1].match.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(list[1].CreatedAt, 5);
  EXPECT_EQ(list[1].UpdatedAt, 6);
  EXPECT_FALSE(list[1].MutedUntil.has_value());

  // Rules keeps the same order but drops the extras.
  std::vector<config::Rule> plain = s_->Rules("web");
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1].name, "a");

  // A project with no rows answers an empty list, not an error.
  EXPECT_TRUE(s_->ListRules("nothing").empty());
}

TEST_P(RulesReadTest, GetRuleAnswersTheRowName) {
  Put("web", "a", R"({"name":"other","match":{"min_level":2}})");
  std::optional<RuleInfo> r = s_->GetRule("web", "a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->match.min_level, 2);
  // The rule is found neither under an unknown name nor under the same name in another project.
  EXPECT_FALSE(s_->GetRule("web", "b").has_value());
  EXPECT_FALSE(s_->GetRule("api", "a").has_value());
}

TEST_P(RulesReadTest, OwningCheckOfTheSameProject) {
  Put("web", "a", R"({"name":"","match":{"min_level":2}})");
  Put("web", "b", R"({"name":"","match":{"min_level":2}})");
  Check("web", "ping", std::string("a"));
  // A check with a NULL alert_rule owns no rule.
  Check("web", "unlinked", std::nullopt);
  // A check of api that names b, to show that the owner lookup stays inside the project.
  Check("api", "elsewhere", std::string("b"));

  std::vector<RuleInfo> list = s_->ListRules("web");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].OwnedByCheck, "ping");
  EXPECT_EQ(list[1].OwnedByCheck, "") << "a check of another project owns nothing here";
  EXPECT_EQ(s_->GetRule("web", "a")->OwnedByCheck, "ping");
}

TEST_P(RulesReadTest, DamagedDefinition) {
  Put("web", "good", R"({"name":"","match":{"min_level":2}})");
  Put("web", "bad", R"({"name":"","match":)");
  // A damaged rule is not an absent one: the caller must not answer
  // "unknown rule" for it.
  EXPECT_THROW_IS(s_->GetRule("web", "bad"), base::ErrJSONSyntax);
  // The good row can still be read on its own.
  EXPECT_TRUE(s_->GetRule("web", "good").has_value());
  // One damaged row fails the whole list and the reader built on it.
  EXPECT_THROW_IS(s_->ListRules("web"), base::ErrJSONSyntax);
  EXPECT_THROW_IS(s_->Rules("web"), base::ErrJSONSyntax);
  dialect::Tx tx = s_->DB().Begin();
  // rulesReferencing throws as well, so a delete does not go ahead on a partial view of the rules.
  EXPECT_THROW_IS(rulesReferencing(tx, "web", [](const config::Rule&) { return true; }), base::ErrJSONSyntax);
}

TEST_P(RulesReadTest, AFailedReadIsThrownNotAnsweredAbsent) {
  Put("web", "a", R"({"name":"","match":{"min_level":2}})");
  vn::testing::HideTable(s_->DB(), "rules");
  EXPECT_THROW((void)s_->GetRule("web", "a"), base::Error);
  // Once RestoreTable has run, the same row reads again, so hiding the table did not touch the
  // row.
  vn::testing::RestoreTable(s_->DB(), "rules");
  EXPECT_TRUE(s_->GetRule("web", "a").has_value());
}

TEST_P(RulesReadTest, RulesReferencingInNameOrder) {
  Put("web", "c", R"({"name":"","match":{"sources":["db"]}})");
  Put("web", "a", R"({"name":"","match":{"sources":["api","db"]}})");
  Put("web", "b", R"({"name":"","match":{"sources":["api"]}})");
  // Project api's rule also names db but stays out of web's answer.
  Put("api", "d", R"({"name":"","match":{"sources":["db"]}})");
  dialect::Tx tx = s_->DB().Begin();
  auto names_db = [](const config::Rule& r) {
    return std::find(r.match.sources.begin(), r.match.sources.end(), "db") != r.match.sources.end();
  };
  EXPECT_THAT(rulesReferencing(tx, "web", names_db), ElementsAre("a", "c"));
  EXPECT_TRUE(rulesReferencing(tx, "none", names_db).empty());
  std::vector<std::string> seen;
  // A matcher that records each rule and answers false shows that every rule is passed in name
  // order, named from its row.
  rulesReferencing(tx, "web", [&](const config::Rule& r) {
    seen.push_back(r.name);
    return false;
  });
  EXPECT_THAT(seen, ElementsAre("a", "b", "c")) << "the matcher sees names from the rows";
}

VN_INSTANTIATE_ENGINES(RulesReadTest);

}  // namespace rules_test
}  // namespace vn::store
