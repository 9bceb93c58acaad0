/*
 * Runs on each engine the fixture instantiates and checks how stored lines read back. Damaged key
 * JSON must decode to nothing, context reads must keep to one source in id order, and oldest times
 * and retention counts must follow the sources and the quota. The template tail must come newest
 * first, and deletion by id or by time range must remove only its own lines. Lines added without a
 * project or source land in p and api.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/log_test_fixture.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;

class LogLinesTest : public LogStoreTest {
 protected:
  // Messages keep the order of the lines, so ElementsAre also checks the order.
  static std::vector<std::string> Msgs(const std::vector<ProjectLogLine>& lines) {
    std::vector<std::string> out;
    for (const ProjectLogLine& l : lines) out.push_back(l.Line.Message);
    return out;
  }
};

TEST_P(LogLinesTest, ALineReadsBackWithItsColumnsAndEmptyDecodings) {
  std::int64_t id = Add({.message = "m", .keys_json = R"({"a":"1"})", .env = "e", .tmpl = "t"});
  // Text that is not JSON exercises the catch that clears the keys.
  std::int64_t bad = Add({.message = "n", .keys_json = "not json"});
  std::int64_t null_json = Add({.message = "o", .keys_json = "null"});
  std::optional<ProjectLogLine> l = s_->LogLineByID(id);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Project, "p");
  EXPECT_EQ(l->Line.Keys, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(l->Line.Env, "e");
  EXPECT_EQ(l->Line.TemplateSHA256, "t");
  EXPECT_TRUE(l->Line.Tags.empty());
  EXPECT_TRUE(s_->LogLineByID(bad)->Line.Keys.empty());
  EXPECT_TRUE(s_->LogLineByID(null_json)->Line.Keys.empty());
  // An id never added reads as an empty optional.
  EXPECT_EQ(s_->LogLineByID(999999), std::nullopt);
}

TEST_P(LogLinesTest, TheContextKeepsToTheSourceInIdOrder) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(Add({.message = "a" + std::to_string(i)}));
    // Lines of another source are interleaved, so the api ids are not consecutive and the context
    // must filter by source.
    Add({.source = "other", .message = "x"});
  }
  // before 2 from a3 gives a1 and a2; after 5 finds only a4 and a5.
  auto [older, newer] = s_->LogLineContext("p", "api", ids[3], 2, 5);
  EXPECT_THAT(Msgs(older), ElementsAre("a1", "a2"));
  EXPECT_THAT(Msgs(newer), ElementsAre("a4", "a5"));
  auto [none_before, none_after] = s_->LogLineContext("p", "api", ids[0], 0, 0);
  EXPECT_TRUE(none_before.empty());
  EXPECT_TRUE(none_after.empty());
  // The first line has nothing older, however many lines are asked for.
  EXPECT_TRUE(s_->LogLineContext("p", "api", ids[0], 5, 0).first.empty());
}

TEST_P(LogLinesTest, OldestKeptAndRetention) {
  Add({.created_at = 50});
  Add({.created_at = 40});
  s_->CreateSource("p", "api", true, kLogNow);
  s_->CreateSource("p", "web", false, kLogNow);
  // web has no lines and so is absent; api keeps the smaller of 50 and 40.
  EXPECT_EQ(s_->OldestKept("p", {"api", "web"}), (std::map<std::string, std::int64_t>{{"api", 40}}));
  LogRetention r = s_->RetentionStatus("p", "");
  EXPECT_EQ(r.SourcesTotal, 2);
  EXPECT_EQ(r.SourcesRetaining, 1);
  EXPECT_FALSE(r.OverQuota);
  r = s_->RetentionStatus("p", "web");
  EXPECT_EQ(r.SourcesTotal, 1);
  EXPECT_EQ(r.SourcesRetaining, 0);
  // With two lines stored, this quota puts both projects over, q included, because the flag does
  // not depend on the project.
  s_->SetQuota(0, 2, 0);
  std::map<std::string, LogRetention> all = s_->RetentionStatuses({"p", "q"}, "");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["p"].SourcesTotal, 2);
  EXPECT_TRUE(all["p"].OverQuota);
  // q has no sources, yet it appears through the pre-fill with zero counts.
  EXPECT_EQ(all["q"].SourcesTotal, 0);
  EXPECT_TRUE(all["q"].OverQuota);
  EXPECT_TRUE(s_->RetentionStatuses({}, "").empty());
}

TEST_P(LogLinesTest, TheTemplateTailIsNewestFirst) {
  // created_at rises with i, so t4 is the newest.
  for (int i = 0; i < 5; ++i) Add({.message = "t" + std::to_string(i), .created_at = kLogNow + i, .tmpl = "h"});
  Add({.message = "other", .tmpl = "g"});
  EXPECT_THAT(s_->LogTail("p", "h", 3), ElementsAre("t4", "t3", "t2"));
  EXPECT_EQ(s_->LogTailLines("p", "h", 3).front().Message, "t4");
}

TEST_P(LogLinesTest, DeletionByIdAndByRange) {
  std::int64_t id = Add({});
  EXPECT_EQ(s_->DeleteLogLine(id), "p");
  // A second deletion of the same id finds nothing.
  EXPECT_EQ(s_->DeleteLogLine(id), std::nullopt);
  Add({.created_at = 5});
  Add({.created_at = 9});
  Add({.created_at = 10});
  Add({.source = "web", .created_at = 6});
  EXPECT_EQ(s_->DeleteSourceLogs("p", "api", 5, 10), 2);  // 10 is outside
  EXPECT_EQ(s_->DeleteSourceLogs("p", "api", 5, 10), 0);
  // What remains is the api line at 10 and the web line at 6.
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM logs").Int(0), 2);
}

VN_INSTANTIATE_ENGINES(LogLinesTest);

}  // namespace
}  // namespace vn::store
