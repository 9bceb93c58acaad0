/*
 * Tests the single-placement reads and the guarded placement write on each engine instantiated by
 * VN_INSTANTIATE_ENGINES, using the shared CheckStoreTest fixture. Expiry builds domainexpiry
 * checks with a daily interval, and the tests expect them among the single-placement checks. The
 * tests expect candidates to be only sources with agent tokens, single-placement checks to be read
 * in full across projects, and PlaceCheck to write only while the check's kind, sources and note
 * still match what the caller read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/check_test_fixture.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CheckPlacementTest : public CheckStoreTest {
 protected:
  config::Check Expiry(const std::string& name, std::vector<std::string> sources = {}) {
    return Make(name, "domainexpiry", R"({"domain":"example.com"})", std::move(sources), 86400);
  }
};

TEST_P(CheckPlacementTest, CandidatesAreTheAgentSourcesWithWhatTheyReported) {
  ASSERT_TRUE(s_->MintAgentToken("web", "edge", 1));
  ASSERT_TRUE(s_->MintAgentToken("web", "cache", 1));
  // The duplicate tcpcheck comes back once in the candidate, after domainexpiry.
  s_->RecordSourceAddons({"web", "cache", false}, {"tcpcheck", "domainexpiry", "tcpcheck"});
  s_->SetSourceSinglePlacement("web", "edge", true);
  // Only cache gets an activity row, so edge's LastSeen stays 0.
  s_->DB().Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES ('web', 'cache', 1234)");
  EXPECT_EQ(s_->PlacementCandidates("web"),
            (std::vector<PlacementCandidate>{{"cache", false, {"domainexpiry", "tcpcheck"}, 1234},
                                             {"edge", true, {}, 0}}));
  // api has no source with an agent token, so it yields no candidates.
  EXPECT_THAT(s_->PlacementCandidates("api"), IsEmpty()) << "a source without an agent token is no candidate";
}

TEST_P(CheckPlacementTest, SinglePlacementChecksAreReadInFull) {
  // The HTTP check is not a single-placement kind and is left out.
  s_->CreateCheck("web", kCheckNow, HTTP("h", {"db"}));
  s_->CreateCheck("web", kCheckNow, Expiry("b", {"db"}));
  config::Check off = Expiry("a");
  off.enabled = false;
  s_->CreateCheck("web", kCheckNow, off);
  s_->CreateCheck("api", kCheckNow, Expiry("z"));
  std::vector<ProjectCheck> got = s_->SinglePlacementChecks();
  // The result is ordered by project and then name: api/z, web/a and web/b. The disabled check
  // web/a is still included.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Project + "/" + got[0].Check.name, "api/z");
  EXPECT_EQ(got[1].Project + "/" + got[1].Check.name, "web/a");
  // got[2] is web/b, read in full with its daily interval.
  EXPECT_EQ(got[2].Check.interval_seconds, 86400);
}

TEST_P(CheckPlacementTest, APlacementWriteKeepsAMembersConcurrentEdit) {
  s_->CreateCheck("web", kCheckNow, Expiry("exp"));
  const CheckInfo seen = *s_->GetCheck("web", "exp");  // what the pass read
  // A member edits the check after the pass read it and before it writes.
  config::Check edited = Expiry("exp");
  edited.interval_seconds = 43200;
  edited.with["domain"] = base::JsonValue::String("example.org");
  // The edit leaves sources and note alone, so the values the pass read still match.
  ASSERT_TRUE(s_->UpdateCheck("web", kCheckNow + 1, edited).Found);
  const std::int64_t v = Version("web");

  EXPECT_TRUE(s_->PlaceCheck("web", "exp", "domainexpiry", seen.sources, seen.placement_note, {"cache"}, "",
                             kCheckNow + 2));
  CheckInfo now = *s_->GetCheck("web", "exp");
  EXPECT_THAT(now.sources, ElementsAre("cache"));
  EXPECT_EQ(now.interval_seconds, 43200) << "the member's edit is not lost";
  EXPECT_EQ(now.with.at("domain").Text(), "example.org");
  // The successful write bumps the version exactly once.
  EXPECT_EQ(Version("web"), v + 1);
}

TEST_P(CheckPlacementTest, APlacementDecidedOnStaleSourcesIsNotWritten) {
  s_->CreateCheck("web", kCheckNow, Expiry("exp"));
  const CheckInfo seen = *s_->GetCheck("web", "exp");
  // sources no longer equal the empty list the pass saw, so the compare fails.
  ASSERT_TRUE(s_->UpdateCheck("web", kCheckNow, Expiry("exp", {"db"})).Found);  // the member picks an agent
  const std::int64_t v = Version("web");
  EXPECT_FALSE(s_->PlaceCheck("web", "exp", "domainexpiry", seen.sources, seen.placement_note, {"cache"}, "",
                              kCheckNow));
  EXPECT_THAT(s_->GetCheck("web", "exp")->sources, ElementsAre("db"));
  EXPECT_EQ(Version("web"), v) << "nothing written, nothing bumped";
  // A vanished check or another kind is left alone as well.
  EXPECT_FALSE(s_->PlaceCheck("web", "gone", "domainexpiry", {}, "", {"cache"}, "", kCheckNow));
  EXPECT_FALSE(s_->PlaceCheck("web", "exp", "tcpcheck", {"db"}, "", {"cache"}, "", kCheckNow));
  // An unplaced note is written the same way.
  EXPECT_TRUE(s_->PlaceCheck("web", "exp", "domainexpiry", {"db"}, "", {}, "no agent", kCheckNow));
  EXPECT_EQ(s_->GetCheck("web", "exp")->placement_note, "no agent");
  EXPECT_THAT(s_->GetCheck("web", "exp")->sources, IsEmpty());
}

VN_INSTANTIATE_ENGINES(CheckPlacementTest);

}  // namespace
}  // namespace vn::store
