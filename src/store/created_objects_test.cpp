/*
 * Checks how the store deals with what an account leaves behind in a tenant: its enabled endpoints
 * and actions are switched off, its sources are only listed, creator stamps are set, and its
 * private views are deleted. The helpers write rows straight into the tables, and the tests read
 * them back with Int and Text to see which rows changed. One case runs two passes for the same
 * account at once. It checks that the passes share the rows between them with no overlap and no
 * gaps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "store/created_objects.h"
#include "store/outbound_test_fixture.h"
#include "valid/record.h"

namespace vn::store {
namespace {

class CreatedObjectsTest : public OutboundStoreTest {
 protected:
  // Each action takes its id as its name and as the end of its URL, so the expected objects can be
  // written from the id alone.
  void InsertAction(const std::string& id, const std::string& project, std::int64_t created_at,
                    const std::string& created_by, const std::string& pointed_by) {
    Exec("INSERT INTO actions (id, project, name, method, url, created_at, created_by, pointed_by) "
         "VALUES (?, ?, ?, 'POST', ?, ?, ?, ?)",
         {id, project, id, "https://run.example.com/" + id, created_at, created_by, pointed_by});
  }
  // The creator and pointer stamps are set after the insert. By default the endpoint is a webhook
  // with no name, which is reported with Kind "webhook".
  std::string Endpoint(const std::string& project, std::int64_t created_at, const std::string& created_by,
                       const std::string& pointed_by, const std::string& type = "webhook",
                       const std::string& name = "") {
    const std::string id = InsertEndpoint(project, type, name, "", created_at);
    Exec("UPDATE webhook_endpoints SET created_by = ?, pointed_by = ? WHERE id = ?", {created_by, pointed_by, id});
    return id;
  }
  void InsertView(const std::string& id, const std::string& created_by, bool shared) {
    Exec("INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
         "updated_at) VALUES (?, ?, '', '{}', '', '[]', ?, ?, 1, 1)",
         {id, id, created_by, shared ? 1 : 0});
  }
};

TEST_P(CreatedObjectsTest, DisableOutboundCreatedBy) {
  const std::string web_late = Endpoint("web", 20, "acc_1", "");
  const std::string web_early = Endpoint("web", 10, "", "acc_1", "slack", "ops");
  const std::string named_hook = Endpoint("web", 15, "acc_1", "", "webhook", "pager");
  const std::string api = Endpoint("api", 30, "acc_1", "acc_1");
  const std::string others = Endpoint("web", 5, "acc_2", "acc_3");
  const std::string off = Endpoint("web", 1, "acc_1", "");
  // `off` belongs to acc_1 but is already disabled, so no pass reports it.
  Exec("UPDATE webhook_endpoints SET enabled = 0 WHERE id = ?", {off});
  const std::string relay = InsertRelayRow("web");
  // The relay row is stamped with acc_1, so it is left alone because it is the relay row, not
  // because of who owns it.
  Exec("UPDATE webhook_endpoints SET created_by = 'acc_1' WHERE id = ?", {relay});
  InsertAction("zz", "web", 1, "acc_1", "");
  InsertAction("aa", "api", 9, "", "acc_1");
  InsertAction("mm", "web", 1, "acc_9", "");

  EXPECT_TRUE(store_->DisableOutboundCreatedBy("").empty());
  const std::vector<CreatedObject> got = store_->DisableOutboundCreatedBy("acc_1");
  // Endpoints come before actions, and each group is sorted by project and then created_at. So the
  // api endpoint (30) comes before the web endpoints at 10, 15 and 20. named_hook has a name, so
  // it is an integration, but as a webhook type it still has a URL; the slack endpoint has none.
  EXPECT_EQ(got, (std::vector<CreatedObject>{
                     {"webhook", "api", api, "", "webhook", "https://hooks.example.com/" + api},
                     {"integration", "web", web_early, "ops", "slack", ""},
                     {"integration", "web", named_hook, "pager", "webhook", "https://hooks.example.com/" + named_hook},
                     {"webhook", "web", web_late, "", "webhook", "https://hooks.example.com/" + web_late},
                     {"action", "api", "aa", "aa", "", "https://run.example.com/aa"},
                     {"action", "web", "zz", "zz", "", "https://run.example.com/zz"},
                 }));
  // Another account's rows, the disabled row and the relay row are left alone.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE enabled = 1"), 2);
  EXPECT_EQ(Int("SELECT enabled FROM webhook_endpoints WHERE id = ?", {others}), 1);
  EXPECT_EQ(Int("SELECT enabled FROM webhook_endpoints WHERE id = ?", {relay}), 1);
  EXPECT_EQ(Text("SELECT id FROM actions WHERE enabled = 1"), "mm");
  // Nothing is left to disable a second time; a row re-enabled by someone
  // else is still the account's by its creator.
  EXPECT_TRUE(store_->DisableOutboundCreatedBy("acc_1").empty());
  Exec("UPDATE webhook_endpoints SET enabled = 1, pointed_by = 'acc_2' WHERE id = ?", {web_late});
  EXPECT_EQ(store_->DisableOutboundCreatedBy("acc_1").size(), 1u);
  // web_late is now pointed to by acc_2 and `others` was created by acc_2, so acc_2's pass turns
  // off both of them.
  Exec("UPDATE webhook_endpoints SET enabled = 1 WHERE id = ?", {web_late});
  EXPECT_EQ(store_->DisableOutboundCreatedBy("acc_2").size(), 2u);  // with its own row
}

TEST_P(CreatedObjectsTest, ConcurrentPassesReportEachRowOnce) {
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) want.push_back(Endpoint(i % 2 == 0 ? "web" : "api", i, "acc_1", ""));
  for (int i = 0; i < 20; ++i) {
    InsertAction("act" + std::to_string(i), "web", i, "", "acc_1");
    want.push_back("act" + std::to_string(i));
  }
  std::vector<CreatedObject> first;
  std::vector<CreatedObject> second;
  // Both passes read the same candidate rows. The guarded update lets only one of them switch off
  // and report each row.
  std::thread a([&] { first = store_->DisableOutboundCreatedBy("acc_1"); });
  std::thread b([&] { second = store_->DisableOutboundCreatedBy("acc_1"); });
  a.join();
  b.join();
  std::vector<std::string> ids;
  for (const auto* list : {&first, &second}) {
    for (const CreatedObject& o : *list) ids.push_back(o.ID);
  }
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);  // every row once: none twice, none lost
  // All 30 endpoints are off, and no other enabled endpoint is left.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE enabled = 1"), 0);
}

TEST_P(CreatedObjectsTest, SourcesAndCreatorStamps) {
  Exec("UPDATE sources SET created_by = 'acc_1' WHERE project = 'web' AND name = 'db'");
  store_->StampSourceCreator("web", "db", "acc_2");  // written once
  EXPECT_EQ(store_->SourcesCreatedBy("acc_1"), (std::vector<CreatedObject>{{"source", "web", "", "db", "", ""}}));
  EXPECT_TRUE(store_->SourcesCreatedBy("acc_2").empty());
  EXPECT_TRUE(store_->SourcesCreatedBy("").empty());

  InsertAction("act", "web", 1, "", "");
  // The stamp is checked against both the project and the action id, so a wrong project changes
  // nothing.
  store_->StampActionCreator("api", "act", "acc_1");  // another project's action: nothing
  // An empty account writes no stamp, so created_by stays empty.
  store_->StampActionCreator("web", "act", "");
  EXPECT_EQ(Text("SELECT created_by FROM actions WHERE id = 'act'"), "");
  store_->StampActionCreator("web", "act", "acc_1");
  // The first stamp stays: acc_2 does not replace acc_1.
  store_->StampActionCreator("web", "act", "acc_2");
  EXPECT_EQ(Text("SELECT created_by FROM actions WHERE id = 'act'"), "acc_1");
}

TEST_P(CreatedObjectsTest, PrivateViewsOfTheAccountGo) {
  InsertView("v1", "acc_1", false);
  InsertView("v2", "acc_1", false);
  InsertView("v3", "acc_1", true);
  InsertView("v4", "acc_2", false);
  // Only v1 and v2 are removed: v3 is shared and v4 belongs to acc_2.
  EXPECT_EQ(store_->DeletePrivateViewsCreatedBy("acc_1"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM views"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM views WHERE id IN ('v3', 'v4')"), 2);
  EXPECT_EQ(store_->DeletePrivateViewsCreatedBy("acc_1"), 0);
}

TEST(CreatedObjectJSON, LeavesOutEmptyKeys) {
  // id, type and url are empty here, so all three keys are left out.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(CreatedObject{"source", "web", "", "db", "", ""})),
            R"({"kind":"source","project":"web","name":"db"})");
}

VN_INSTANTIATE_ENGINES(CreatedObjectsTest);

}  // namespace
}  // namespace vn::store
