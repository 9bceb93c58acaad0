/*
 * Tests the browser-check parts of the tenant store on the CheckStoreTest fixture, once per engine
 * parameter. The areas are script versions made by check writes, run records and their listing,
 * the week-long artifact window, the thirty-day run lifetime, the sealed-env flag, monthly metered
 * usage and the run budget. Each test creates browser checks in project web, records runs built
 * with the Run and Artifact helpers, and checks both the returned values and the JSON that the
 * types encode. Times are offsets from kCheckNow, so every expiry and prune boundary appears as a
 * plain sum.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/browser_runs.h"
#include "store/check_test_fixture.h"

namespace vn::store {
namespace {

class BrowserRunsTest : public CheckStoreTest {
 protected:
  static config::Check Browser(const std::string& name, const std::string& with_json = R"({"script":"A"})") {
    return Make(name, "browsercheck", with_json, {"edge"}, 300);
  }
  // Each i gives a different script, so every update that uses it adds a new version.
  static std::string Script(int i) { return R"({"script":"step )" + std::to_string(i) + R"("})"; }
  std::vector<std::int64_t> Versions(const std::string& check) {
    std::vector<std::int64_t> out;
    for (const BrowserScriptVersion& v : s_->ListBrowserScriptVersions("web", check)) out.push_back(v.Version);
    return out;
  }
  static BrowserRun Run(const std::string& id, std::vector<BrowserArtifact> artifacts = {}) {
    BrowserRun r;
    r.RunID = id;
    r.Source = "edge";
    r.Status = "up";
    r.DurationMS = 1234;
    r.Artifacts = std::move(artifacts);
    return r;
  }
  // The hash is 64 copies of 'a', which fits the 64-hex-digit form without being a real digest.
  static BrowserArtifact Artifact(const std::string& kind, std::int64_t bytes = 10) {
    return BrowserArtifact{kind, bytes, std::string(64, 'a')};
  }
};

TEST_P(BrowserRunsTest, ScriptVersionsFollowTheLatestScript) {
  s_->CreateCheck("web", kCheckNow, Browser("j"));
  s_->UpdateCheck("web", kCheckNow + 1, Browser("j"));
  EXPECT_EQ(Versions("j"), (std::vector<std::int64_t>{1})) << "the same script twice is one version";
  s_->UpdateCheck("web", kCheckNow + 2, Browser("j", R"({"script":"B"})"));
  s_->UpdateCheck("web", kCheckNow + 3, Browser("j"));
  // A version is added whenever the script differs from the latest one. Going back to A after B
  // therefore makes version 3 instead of reusing 1.
  EXPECT_EQ(Versions("j"), (std::vector<std::int64_t>{3, 2, 1})) << "A, B, A is three versions";
  EXPECT_EQ(s_->GetCheck("web", "j")->ScriptVersion, 3);

  std::vector<BrowserScriptVersion> listed = s_->ListBrowserScriptVersions("web", "j");
  EXPECT_EQ(listed[0].Script, "") << "lists carry no script";
  // Bytes is the length of the script "A", which is one byte.
  EXPECT_EQ(listed[0].Bytes, 1);
  EXPECT_EQ(listed[0].SHA256, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd");
  EXPECT_EQ(listed[0].CreatedAt, kCheckNow + 3);
  std::optional<BrowserScriptVersion> two = s_->GetBrowserScriptVersion("web", "j", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Script, "B");
  EXPECT_FALSE(s_->GetBrowserScriptVersion("web", "j", 7));
  // The listed version encodes with no "script" key.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(listed[0])),
            R"({"version":3,"sha256":"559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd",)"
            R"("bytes":1,"created_at":1700000003})");
}

TEST_P(BrowserRunsTest, OnlyABrowserCheckWithAScriptGetsAVersion) {
  struct Case {
    const char* name;
    config::Check check;
  };
  // None of these four cases gets a version: the script is missing, empty or not a string, or the
  // check is not a browser check.
  for (const Case& c : {Case{"missing", Browser("a", "{}")}, Case{"empty", Browser("b", R"({"script":""})")},
                        Case{"not a string", Browser("c", R"({"script":5})")},
                        Case{"not a browser check", Make("d", "synthetic", R"({"script":"A"})", {"edge"}, 300)}}) {
    SCOPED_TRACE(c.name);
    s_->CreateCheck("web", kCheckNow, c.check);
    EXPECT_TRUE(Versions(c.check.name).empty());
    EXPECT_EQ(s_->GetCheck("web", c.check.name)->ScriptVersion, 0);
  }
}

TEST_P(BrowserRunsTest, KeepsTheNewestFiftyVersions) {
  s_->CreateCheck("web", kCheckNow, Browser("j", Script(1)));
  // Creating the check made version 1, and the fifty updates make versions 2 to 51. Only the
  // newest fifty are kept, so version 1 is gone.
  for (int i = 2; i <= 51; ++i) s_->UpdateCheck("web", kCheckNow + i, Browser("j", Script(i)));
  std::vector<std::int64_t> want;
  for (std::int64_t v = 51; v >= 2; --v) want.push_back(v);
  EXPECT_EQ(Versions("j"), want);
}

TEST_P(BrowserRunsTest, ARunIsStoredOnceAndListedNewestFirst) {
  s_->CreateCheck("web", kCheckNow, Browser("j"));
  BrowserRun first = Run("r-1");
  first.Vitals.LCPMS = 812.5;
  first.Steps = {BrowserStep{"open", "up", 300, ""}, BrowserStep{"login", "down", 20, "timeout"}};
  EXPECT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow, first));
  BrowserRun again = Run("r-1");
  again.Status = "down";
  // The ignored duplicate leaves the first record unchanged, which is why runs[2] still has the
  // status "up".
  EXPECT_FALSE(s_->RecordBrowserRun("web", "j", kCheckNow + 5, again)) << "a run ID the check has is ignored";
  EXPECT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow + 10, Run("r-2")));
  EXPECT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow + 10, Run("r-3")));

  std::vector<BrowserRun> runs = s_->ListBrowserRuns("web", "j", 20, kCheckNow + 20);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].RunID, "r-3") << "same time: run ID descending";
  EXPECT_EQ(runs[1].RunID, "r-2");
  EXPECT_EQ(runs[2].Status, "up");
  EXPECT_EQ(runs[2].Steps.size(), 2u);
  EXPECT_EQ(s_->ListBrowserRuns("web", "j", 1, kCheckNow + 20).size(), 1u);
  // The encoded run has script_version 0 and trigger "schedule" from the defaults. The first step
  // has no "error" key. With no artifacts listed, there is no expiry or storage key, and ServerID
  // and SealedEnv never appear.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(runs[2])),
            R"({"run_id":"r-1","source":"edge","script_version":0,"status":"up","trigger":"schedule",)"
            R"("received_at":1700000000,"duration_ms":1234,"steps":[{"name":"open","status":"up","ms":300},)"
            R"({"name":"login","status":"down","ms":20,"error":"timeout"}],)"
            R"("vitals":{"lcp_ms":812.5,"cls":null,"inp_ms":null},"artifacts":[]})");
}

TEST_P(BrowserRunsTest, ArtifactsAreListedForAWeekThenExpire) {
  s_->CreateCheck("web", kCheckNow, Browser("j"));
  BrowserRun run = Run("r-1", {Artifact("screenshot", 99), Artifact("trace")});
  run.ServerID = "fra-1";
  ASSERT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow, run));
  ASSERT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow, Run("r-2")));
  // The expiry is the record time plus 7 days, which is 604800 seconds.
  const std::int64_t expiry = kCheckNow + 604800;

  std::vector<BrowserRun> runs = s_->ListBrowserRuns("web", "j", 20, expiry - 1);
  ASSERT_EQ(runs[1].RunID, "r-1");
  EXPECT_EQ(runs[1].Artifacts.size(), 2u);
  EXPECT_EQ(runs[1].ArtifactsExpireAt, expiry);
  EXPECT_EQ(runs[1].ArtifactsStorage, "runner_local");
  BrowserRunArtifactFind found = s_->BrowserRunArtifact("web", "j", "r-1", "screenshot", expiry - 1);
  EXPECT_EQ(found.Run.ServerID, "fra-1");
  EXPECT_FALSE(found.Expired);
  ASSERT_TRUE(found.Artifact);
  EXPECT_EQ(found.Artifact->Bytes, 99);
  EXPECT_FALSE(s_->BrowserRunArtifact("web", "j", "r-1", "video", expiry - 1).Artifact) << "kept no video";
  EXPECT_EQ(s_->BrowserRunArtifact("web", "j", "r-9", "video", expiry - 1).Run.RunID, "") << "no such run";
  // r-2 listed no artifacts, so it has no expiry and is not reported as expired.
  EXPECT_FALSE(s_->BrowserRunArtifact("web", "j", "r-2", "video", expiry - 1).Expired) << "a run that kept none";

  runs = s_->ListBrowserRuns("web", "j", 20, expiry + 1);
  EXPECT_TRUE(runs[1].Artifacts.empty());
  EXPECT_EQ(runs[1].ArtifactsExpireAt, 0);
  EXPECT_EQ(runs[1].ArtifactsStorage, "");
  // BrowserRunArtifact treats the exact expiry second as expired; listing at expiry+1 above shows
  // the same side of the boundary.
  EXPECT_TRUE(s_->BrowserRunArtifact("web", "j", "r-1", "screenshot", expiry).Expired) << "at the expiry";

  s_->PruneCheckHistory(expiry);
  // The count is 2 because r-2 never had a list and r-1's list has now been cleared.
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM browser_runs WHERE artifacts_json IS NULL").Int(0), 2);
  EXPECT_TRUE(s_->BrowserRunArtifact("web", "j", "r-1", "screenshot", expiry - 10).Expired)
      << "a cleared list stays expired";
}

TEST_P(BrowserRunsTest, RunsLiveThirtyDaysAndGoWithTheirCheck) {
  s_->CreateCheck("web", kCheckNow, Browser("j"));
  s_->CreateCheck("web", kCheckNow, Browser("k"));
  ASSERT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow, Run("old")));
  ASSERT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow + 1, Run("new")));
  ASSERT_TRUE(s_->RecordBrowserRun("web", "k", kCheckNow, Run("kept")));
  // 2592001 is 30 days plus one second. The cutoff is therefore kCheckNow+1, which removes "old"
  // but keeps "new" and check k's run.
  s_->PruneBrowserRuns(kCheckNow + 2592001);
  std::vector<BrowserRun> runs = s_->ListBrowserRuns("web", "j", 20, kCheckNow);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].RunID, "new");

  // Deleting check j removes its runs and its script versions, while check k keeps its version 1.
  s_->DeleteCheck("web", "j", kCheckNow);
  EXPECT_TRUE(s_->ListBrowserRuns("web", "j", 20, kCheckNow).empty());
  EXPECT_TRUE(Versions("j").empty());
  EXPECT_EQ(Versions("k"), (std::vector<std::int64_t>{1}));
}

TEST_P(BrowserRunsTest, ARunRemembersWhetherItsCheckHadSealedEnv) {
  config::Check sealed = Browser("j");
  sealed.env = std::map<std::string, std::string>{{"PASSWORD", "hunter2"}};
  s_->CreateCheck("web", kCheckNow, sealed);
  s_->CreateCheck("web", kCheckNow, Browser("k"));
  ASSERT_TRUE(s_->RecordBrowserRun("web", "j", kCheckNow, Run("r-1")));
  ASSERT_TRUE(s_->RecordBrowserRun("web", "k", kCheckNow, Run("r-1")));
  // A run is recorded even when its check does not exist.
  ASSERT_TRUE(s_->RecordBrowserRun("web", "gone", kCheckNow, Run("r-1"))) << "a missing check has no keys";
  EXPECT_TRUE(s_->BrowserRunArtifact("web", "j", "r-1", "video", kCheckNow).Run.SealedEnv);
  EXPECT_FALSE(s_->BrowserRunArtifact("web", "k", "r-1", "video", kCheckNow).Run.SealedEnv);
  EXPECT_FALSE(s_->BrowserRunArtifact("web", "gone", "r-1", "video", kCheckNow).Run.SealedEnv);
}

TEST_P(BrowserRunsTest, UsageAddsUpPerUTCMonth) {
  EXPECT_EQ(s_->AddBrowserUsage(1798761599, 90000), 90000);
  EXPECT_EQ(s_->AddBrowserUsage(1798761599, 70000), 160000);
  // A negative amount is clamped to 0, so the total is unchanged.
  EXPECT_EQ(s_->AddBrowserUsage(1798761599, -5), 160000) << "a negative amount counts as 0";
  // One second later falls in a separate month row that starts from zero; the earlier month's
  // total is unaffected, as the next line reads.
  EXPECT_EQ(s_->AddBrowserUsage(1798761600, 1), 1) << "the next month starts at 0";
  EXPECT_EQ(s_->BrowserUsage(1798761599), 160000);
}

TEST(BrowserRunBudget, IsTheTimeoutOrSixtySeconds) {
  EXPECT_EQ(BrowserRunBudgetSeconds(0), 60);
  EXPECT_EQ(BrowserRunBudgetSeconds(45), 45);
}

VN_INSTANTIATE_ENGINES(BrowserRunsTest);

}  // namespace
}  // namespace vn::store
