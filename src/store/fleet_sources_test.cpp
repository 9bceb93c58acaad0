/*
 * Exercises the fleet side of the tenant store against each engine: a check write that creates
 * fleet sources and quiet rules in its own transaction, the listing of enabled checks that name a
 * fleet region, and the shed notices kept in step with a name-to-message map. The fixture helpers
 * build fleet sources and read sources, rules and shed alerts straight from the database, so each
 * test checks stored rows rather than return values alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/check_test_fixture.h"
#include "store/fleet_sources.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;

class FleetSourcesTest : public CheckStoreTest {
 protected:
  static config::Rule NamedRule(const std::string& name) {
    config::Rule r;
    r.name = name;
    return r;
  }
  // The default empty rule name means the source brings no quiet rule, which the store then skips.
  static FleetSource Fleet(const std::string& name, const std::string& rule = "") {
    FleetSource f;
    f.Name = name;
    f.QuietRule = NamedRule(rule);
    return f;
  }
  bool HasSource(const std::string& project, const std::string& name) {
    return s_->DB().QueryOne("SELECT 1 FROM sources WHERE project = ? AND name = ?", {project, name}).has_value();
  }
  bool HasRule(const std::string& project, const std::string& name) { return s_->GetRule(project, name).has_value(); }
  // The shed alerts of the rule as "identity state message", by identity.
  std::vector<std::string> Shed(const std::string& rule) {
    std::vector<std::string> out;
    for (const dialect::Row& r : s_->DB().Query("SELECT identity, state, last_message, level FROM alerts "
                                                "WHERE project = 'web' AND rule = ? ORDER BY identity, state",
                                                {rule})) {
      out.push_back(r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3));
    }
    return out;
  }
};

TEST_P(FleetSourcesTest, ACheckWriteCreatesItsFleetSourcesAndQuietRules) {
  // Making "us-iad" exist first means the later write must skip it and its quiet rule.
  s_->CreateSource("web", "us-iad", false, 1);
  s_->CreateCheckWith("web", {Fleet("eu-fra", "fleet-quiet"), Fleet("us-iad", "left-alone")}, kCheckNow,
                      HTTP("home", {"eu-fra", "us-iad", "db"}));
  EXPECT_TRUE(HasSource("web", "eu-fra")) << "created in the check's own transaction";
  EXPECT_TRUE(HasRule("web", "fleet-quiet"));
  EXPECT_FALSE(HasRule("web", "left-alone")) << "an existing source's quiet rule is not looked at";
  EXPECT_EQ(s_->SourceRetainLogs("web", "eu-fra"), std::optional<bool>(false));
  EXPECT_EQ(s_->DB().QueryRow("SELECT created_at FROM sources WHERE project = 'web' AND name = 'eu-fra'").Int(0),
            kCheckNow);

  // "eu-fra" now exists, so its new quiet rule is never looked at; "ap-sin" is new but has no rule
  // name.
  s_->CreateCheckWith("web", {Fleet("eu-fra", "other-quiet"), Fleet("ap-sin")}, kCheckNow,
                      HTTP("second", {"eu-fra", "ap-sin"}));
  EXPECT_FALSE(HasRule("web", "other-quiet"));
  EXPECT_TRUE(HasSource("web", "ap-sin")) << "an empty rule name writes no rule";
}

TEST_P(FleetSourcesTest, AFailingCheckWriteLeavesNoFleetSource) {
  // The first "home" makes the next write fail after its fleet sources would have been inserted.
  s_->CreateCheck("web", kCheckNow, HTTP("home", {"db"}));
  EXPECT_THROW_IS(s_->CreateCheckWith("web", {Fleet("eu-fra", "fleet-quiet")}, kCheckNow, HTTP("home", {"eu-fra"})),
                  ErrCheckExists);
  // The failed write's transaction took the fleet source and its rule with it.
  EXPECT_FALSE(HasSource("web", "eu-fra"));
  EXPECT_FALSE(HasRule("web", "fleet-quiet"));
  s_->CreateCheckWith("web", {}, kCheckNow, HTTP("plain", {"db"}));
  EXPECT_TRUE(s_->GetCheck("web", "plain")) << "an empty fleet list is a plain write";
}

TEST_P(FleetSourcesTest, FleetChecksAreTheEnabledChecksNamingARegion) {
  s_->CreateCheckWith("web", {Fleet("eu-fra")}, kCheckNow, Make("b", "browsercheck", R"({"script":"A"})",
                                                                 {"eu-fra", "db"}, 300));
  // Disabled, so it is left out although it names a region.
  config::Check off = HTTP("off", {"eu-fra"});
  off.enabled = false;
  s_->CreateCheck("web", kCheckNow, off);
  // Names no fleet region, so it is left out although enabled.
  s_->CreateCheck("web", kCheckNow, HTTP("own", {"db", "cache"}));
  s_->CreateSource("api", "us-iad", false, 1);
  config::Check sealed = HTTP("a", {"us-iad"});
  sealed.env = std::map<std::string, std::string>{{"TOKEN", "t"}};
  // The later project name still sorts first: results follow project, then name, not creation
  // time.
  s_->CreateCheck("api", kCheckNow + 5, sealed);

  std::vector<FleetCheck> got = s_->FleetChecks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Project, "api");
  // The sealed env comes back opened, as the plain map it was written with.
  EXPECT_EQ(got[0].Check.env, (std::optional<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"TOKEN", "t"}})));
  EXPECT_EQ(got[0].CreatedAt, kCheckNow + 5);
  EXPECT_EQ(got[1].Project, "web");
  EXPECT_EQ(got[1].Check.name, "b");
  // The browser check's script gives version 1, the highest stored version for that check.
  EXPECT_EQ(got[1].Check.run_script_version, 1);
  EXPECT_THAT(got[1].Check.sources, ElementsAre("eu-fra", "db"));
}

TEST_P(FleetSourcesTest, ShedNoticesFollowTheMap) {
  s_->CreateRule("web", NamedRule("shed"), 1);
  EXPECT_EQ(s_->SyncFleetNotices("web", "shed", {{"home", "no room in eu-fra"}, {"api", "no room"}}, kCheckNow),
            (FleetNoticeSync{2, 0}));
  // Each name becomes identity "shed:" + name, opened firing at level 400.
  EXPECT_THAT(Shed("shed"), ElementsAre("shed:api firing no room 400", "shed:home firing no room in eu-fra 400"));
  // Open notices are neither reopened nor rewritten, so their messages stay "no room" and "no room
  // in eu-fra".
  EXPECT_EQ(s_->SyncFleetNotices("web", "shed", {{"home", "x"}, {"api", "y"}}, kCheckNow + 1),
            (FleetNoticeSync{0, 0}))
      << "the same names open nothing the second time";

  const std::string api_id =
      s_->DB().QueryRow("SELECT id FROM alerts WHERE identity = 'shed:api'").Text(0);
  ASSERT_TRUE(s_->Ack(api_id, kCheckNow + 2));
  // Only "api" is named, so "home" is resolved and the acknowledged "api" stays as it is.
  EXPECT_EQ(s_->SyncFleetNotices("web", "shed", {{"api", "y"}}, kCheckNow + 3), (FleetNoticeSync{0, 1}))
      << "an acknowledged notice counts as open; the one no longer named resolves";
  EXPECT_THAT(Shed("shed"), ElementsAre("shed:api acked no room 400", "shed:home resolved no room in eu-fra 400"));

  // An empty map resolves every open notice, here the acknowledged "api".
  EXPECT_EQ(s_->SyncFleetNotices("web", "shed", {}, kCheckNow + 4), (FleetNoticeSync{0, 1}));
  // The resolved "home" is not open any more, so the name opens a fresh alert.
  EXPECT_EQ(s_->SyncFleetNotices("web", "shed", {{"home", "back"}}, kCheckNow + 5), (FleetNoticeSync{1, 0}))
      << "a resolved notice does not stop a new one";
}

TEST_P(FleetSourcesTest, ShedNoticesNeedTheRuleAndRespectTheAlertCap) {
  // Without the rule the call rolls back and reports no change, writing nothing.
  EXPECT_EQ(s_->SyncFleetNotices("web", "nope", {{"home", "x"}}, kCheckNow), (FleetNoticeSync{}));
  EXPECT_TRUE(Shed("nope").empty());

  s_->CreateRule("web", NamedRule("shed"), 1);
  s_->SetQuota(1, 0, 0);
  // The throw leaves before the commit, so no notice of the call is kept.
  EXPECT_THROW_IS(s_->SyncFleetNotices("web", "shed", {{"a", "x"}, {"b", "y"}}, kCheckNow), ErrQuotaExceeded);
  EXPECT_TRUE(Shed("shed").empty()) << "the cap refuses the whole call";
}

TEST_P(FleetSourcesTest, SourceRetainLogsOfAMissingSourceIsNotFound) {
  // A missing source gives an empty optional rather than false.
  EXPECT_FALSE(s_->SourceRetainLogs("web", "nope"));
}

VN_INSTANTIATE_ENGINES(FleetSourcesTest);

}  // namespace
}  // namespace vn::store
