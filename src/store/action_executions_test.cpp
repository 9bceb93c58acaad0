#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect/database.h"
#include "store/actions_test_fixture.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ActionExecutionsTest : public ActionStoreTest {
 protected:
  dialect::Row Row(const std::string& id) {
    return s_->DB().QueryRow(
        "SELECT status, status_code, response_prefix, error, attempts, next_attempt_at, duration_ms, executed_at "
        "FROM action_executions WHERE id = ?",
        {id});
  }
  std::vector<std::string> DueIDs(std::int64_t now, std::int64_t limit = 100) {
    std::vector<std::string> ids;
    for (const DueActionExecution& d : s_->DueActionExecutions(now, limit, /*lease=*/0)) ids.push_back(d.ID);
    return ids;
  }
};

TEST_P(ActionExecutionsTest, DueRowsCarryTheActionAsItStandsNow) {
  Action a = Def("restart");
  a.Headers = {{"X-Token", "abc"}};
  a.Body = "go";
  a.TimeoutSeconds = 7;
  const std::string id = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  const std::string exec = Pending(id, kActNow - 5, "alert1");
  const std::string later = Pending(id, kActNow + 60);
  // The URL changed while the row waited: the new one is sent.
  a.URL = "https://ops.example.com/new";
  ASSERT_TRUE(s_->UpdateAction("web", id, a));

  EXPECT_EQ(s_->ActionsDue(), kActNow - 5);
  std::vector<DueActionExecution> due = s_->DueActionExecutions(kActNow, 100, /*lease=*/0);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].ID, exec);
  EXPECT_EQ(due[0].ActionID, id);
  EXPECT_EQ(due[0].AlertID, "alert1");
  EXPECT_EQ(due[0].Project, "web");
  EXPECT_EQ(due[0].Event, "alert.opened");
  EXPECT_EQ(due[0].Method, "POST");
  EXPECT_EQ(due[0].URL, "https://ops.example.com/new");
  EXPECT_EQ(due[0].Headers.at("X-Token"), "abc");
  EXPECT_EQ(due[0].Body, "go");
  EXPECT_EQ(due[0].TimeoutSeconds, 7);
  EXPECT_EQ(due[0].Attempts, 0);
  EXPECT_THAT(DueIDs(kActNow + 60), ElementsAre(exec, later)) << "oldest due first";
  EXPECT_THAT(DueIDs(kActNow + 60, 1), ElementsAre(exec));
  EXPECT_EQ(s_->ActionsDue(), kActNow + 60) << "a claimed row is due again when its claim ends";
}

TEST_P(ActionExecutionsTest, RowsOfDisabledOrMissingActionsWait) {
  const std::string off = NewAction("off", "alert.opened", false);
  const std::string waiting = Pending(off);
  Pending("0123456789abcdef0123456789abcdef");  // its action is gone
  EXPECT_THAT(DueIDs(kActNow), IsEmpty());
  EXPECT_EQ(s_->ActionsDue(), std::nullopt);
  s_->DB().Exec("UPDATE actions SET enabled = 1 WHERE id = ?", {off});
  EXPECT_THAT(DueIDs(kActNow), ElementsAre(waiting)) << "re-enabling resumes its rows";
}

TEST_P(ActionExecutionsTest, AnUnopenableRowFailsAtOnceAndTheOthersAreAnswered) {
  s_->SetSecretKey("action test key");
  const std::string good = NewAction("good");
  const std::string bad_headers = NewAction("bad-headers");
  const std::string bad_body = NewAction("bad-body");
  s_->DB().Exec("UPDATE actions SET headers_json = 'enc:v1:AAAA' WHERE id = ?", {bad_headers});
  s_->DB().Exec("UPDATE actions SET body = 'enc:v1:%%%' WHERE id = ?", {bad_body});
  const std::string ok_row = Pending(good);
  const std::string h_row = Pending(bad_headers);
  const std::string b_row = Pending(bad_body);

  EXPECT_THAT(DueIDs(kActNow), ElementsAre(ok_row));
  EXPECT_EQ(Row(h_row).Text(0), "failed");
  EXPECT_TRUE(Row(h_row).Text(3).starts_with("headers: ")) << Row(h_row).Text(3);
  EXPECT_EQ(Row(h_row).Int(4), 1);
  EXPECT_EQ(Row(b_row).Text(0), "failed");
  EXPECT_TRUE(Row(b_row).Text(3).starts_with("body: ")) << Row(b_row).Text(3);
  EXPECT_EQ(Row(ok_row).Text(0), "pending");
}

TEST_P(ActionExecutionsTest, OutcomesMoveARowToItsCap) {
  const std::string id = NewAction("restart");
  const std::string exec = Pending(id);
  s_->MarkActionFailed(exec, "", "action: target returned 302", 302, "moved", kActNow + 30, 3, 12, kActNow);
  dialect::Row r = Row(exec);
  EXPECT_EQ(r.Text(0), "pending");
  EXPECT_EQ(r.Int(1), 302);
  EXPECT_EQ(r.Text(2), "moved");
  EXPECT_EQ(r.Text(3), "action: target returned 302");
  EXPECT_EQ(r.Int(4), 1);
  EXPECT_EQ(r.Int(5), kActNow + 30);
  EXPECT_EQ(r.Int(6), 12);
  EXPECT_EQ(r.Int(7), kActNow);

  // A connection failure keeps the last reply's code and prefix.
  s_->MarkActionFailed(exec, "", "Post \"https://ops.example.com/…\": refused", 0, "", kActNow + 90, 3, 3, kActNow + 30);
  r = Row(exec);
  EXPECT_EQ(r.Text(0), "pending");
  EXPECT_EQ(r.Int(1), 302);
  EXPECT_EQ(r.Text(2), "moved");
  EXPECT_EQ(r.Int(4), 2);
  s_->MarkActionFailed(exec, "", "action: target returned 500", 500, "oops", kActNow + 200, 3, 4, kActNow + 90);
  r = Row(exec);
  EXPECT_EQ(r.Text(0), "failed");
  EXPECT_EQ(r.Int(1), 500);
  EXPECT_EQ(r.Int(4), 3);
  EXPECT_THAT(DueIDs(kActNow + 1000), IsEmpty());

  const std::string ok = Pending(id);
  s_->MarkActionOK(ok, "", 204, "", 9, kActNow);
  r = Row(ok);
  EXPECT_EQ(r.Text(0), "ok");
  EXPECT_EQ(r.Int(1), 204);
  EXPECT_TRUE(r.IsNull(3));
  EXPECT_EQ(r.Int(4), 1);

  EXPECT_FALSE(s_->RequeueActionExecution(ok, kActNow + 5)) << "an ok row stays";
  EXPECT_TRUE(s_->RequeueActionExecution(exec, kActNow + 5));
  EXPECT_EQ(Row(exec).Text(0), "pending");
  EXPECT_EQ(Row(exec).Int(4), 0);
  EXPECT_THAT(DueIDs(kActNow + 5), ElementsAre(exec));
}

TEST_P(ActionExecutionsTest, AReplyPrefixOfAnyBytesIsRecorded) {
  const std::string id = NewAction("restart");
  const std::string exec = Pending(id);
  const std::string raw("ok\0\xff\xfe end", 9);
  s_->MarkActionOK(exec, "", 200, raw, 1, kActNow);
  EXPECT_EQ(Row(exec).Text(2), "ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_P(ActionExecutionsTest, ManualRowsAreFinishedAndListedNewestFirst) {
  const std::string id = NewAction("restart");
  s_->InsertManualExecution(id, 200, "fine", "", 15, kActNow);
  s_->InsertManualExecution(id, 0, "", "Post \"http://127.0.0.1:9/…\": refused", 2, kActNow + 1);
  s_->InsertAlertRunExecution(id, "alert9", "acc7", 500, "boom", "action: target returned 500", 4, kActNow + 2);
  // Another project's view of the action is empty.
  EXPECT_THAT(s_->ListActionExecutions("api", id, 100), IsEmpty());

  std::vector<ActionExecution> log = s_->ListActionExecutions("web", id, 100);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].AlertID, "alert9");
  EXPECT_EQ(log[0].Event, "alert.manual");
  EXPECT_EQ(log[0].Status, "failed");
  EXPECT_EQ(log[0].StatusCode, 500);
  EXPECT_EQ(log[0].ResponsePrefix, "boom");
  EXPECT_EQ(log[0].Trigger, "manual");
  EXPECT_EQ(log[0].RunBy, "acc7");
  EXPECT_EQ(log[1].Status, "failed");
  EXPECT_EQ(log[1].StatusCode, 0);
  EXPECT_EQ(log[1].Error, "Post \"http://127.0.0.1:9/…\": refused");
  EXPECT_EQ(log[2].AlertID, "test");
  EXPECT_EQ(log[2].Event, "alert.test");
  EXPECT_EQ(log[2].Status, "ok");
  EXPECT_EQ(log[2].StatusCode, 200);
  EXPECT_EQ(log[2].Error, "");
  EXPECT_EQ(log[2].Attempts, 1);
  EXPECT_EQ(log[2].DurationMS, 15);
  EXPECT_EQ(log[2].ExecutedAt, kActNow);
  EXPECT_EQ(log[2].Trigger, "test");
  EXPECT_EQ(log[2].RunBy, "");
  EXPECT_THAT(DueIDs(kActNow + 10), IsEmpty()) << "finished rows are never due";

  // Rows of one second come highest ID first.
  s_->DB().Exec("UPDATE action_executions SET created_at = 5");
  log = s_->ListActionExecutions("web", id, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ID, s_->DB().QueryRow("SELECT MAX(id) FROM action_executions").Text(0));
}

VN_INSTANTIATE_ENGINES(ActionExecutionsTest);

}  // namespace
}  // namespace vn::store
