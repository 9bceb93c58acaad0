/*
 * Tests for the snapshot reads Store::Alert, Store::OpenAndRecentAlerts and scanIDs, on every
 * engine. The fixture writes alerts rows with fixed column values (level 3, count 7, updated_seq 9
 * and so on), varying only the fields in AlertRow. It then checks the decoded snapshot, its JSON
 * form, the handling of damaged JSON columns, and the filter and order of the recent list.
 */
#include "store/alerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "dialect/database.h"
#include "store/alerts_internal.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::store {
namespace alerts_test {

constexpr const char* kTenant = "000000000a1e2745";

// The columns a test varies; everything else comes from the fixed values in Insert.
struct AlertRow {
  std::string id;
  std::string project = "web";
  std::string state = "firing";
  std::int64_t last_seen = 100;
  std::optional<std::int64_t> resolved_at = std::nullopt;
  std::optional<std::string> identifiers = std::nullopt;
  std::optional<std::string> page_accounts = std::nullopt;
};

class AlertsTest : public OpenStoreTest {
 protected:
  AlertsTest() : OpenStoreTest(kTenant) {}

  void Insert(const AlertRow& a) {
    s_->DB().Exec(
        "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, level, "
        "count, escalation_level, investigate, last_message, first_seen, last_seen, acked_at, resolved_at, "
        "last_notified_at, updated_seq, page_accounts) "
        "VALUES (?, ?, 'errors', 'h', 'db <*> down', 'h', ?, ?, 3, 7, 2, 1, 'db 1 down', 50, ?, NULL, ?, 50, 9, ?)",
        {a.id, a.project, a.identifiers, a.state, a.last_seen, a.resolved_at, a.page_accounts});
  }

  std::vector<std::string> IDs(const std::vector<RecentAlert>& list) {
    std::vector<std::string> out;
    for (const RecentAlert& r : list) out.push_back(r.Alert.ID);
    return out;
  }
};

TEST_P(AlertsTest, EventAlertReadsWholeWithoutOriginKeys) {
  Insert({.id = "a1"});
  std::optional<AlertSnapshot> a = s_->Alert("a1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Kind, "event");
  // There is no origin row, identifiers or page accounts, so kind is "event" and the omitempty
  // keys are absent. last_notified_at reads 0 although the row stores 50, because the snapshot
  // reader does not fill it. recent_counts stays absent and encodes as null.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(*a)),
            R"({"id":"a1","project":"web","rule":"errors","state":"firing","level":3,"count":7,)"
            R"("escalation_level":2,"investigate":true,"template":"db \u003c*\u003e down","last_message":"db 1 down",)"
            R"("first_seen":50,"last_seen":100,"updated_seq":9,"kind":"event","recent_counts":null,)"
            R"("last_notified_at":0,"next_escalation_at":0})");
}

TEST_P(AlertsTest, OriginRowGivesKindAndSource) {
  Insert({.id = "a1"});
  s_->DB().Exec(
      "INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES ('a1', 'web', 'errors', 'db', "
      "'source_health')");
  std::optional<AlertSnapshot> a = s_->Alert("a1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Kind, "source_health");
  EXPECT_EQ(a->Source, "db");
}

TEST_P(AlertsTest, EmptyOriginKindStaysEvent) {
  Insert({.id = "a1"});
  // An origin row with an empty kind is treated like none: Kind stays "event" and its source is
  // not taken.
  s_->DB().Exec(
      "INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES ('a1', 'web', 'errors', 'db', '')");
  std::optional<AlertSnapshot> a = s_->Alert("a1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Kind, "event");
  EXPECT_EQ(a->Source, "");
}

TEST_P(AlertsTest, IdentifiersAndPagedAccounts) {
  struct Case {
    const char* name;
    std::optional<std::string> identifiers, page_accounts;
    std::map<std::string, std::string> want_ids;
    std::vector<std::string> want_pages;
    bool ids_key, pages_key;
  };
  // "" is skipped before decoding, and "[]" decodes to an empty list, so either way the key is
  // omitted from JSON. An identifier with an empty value, zone here, is kept and encoded.
  const std::vector<Case> cases = {
      {"null both", std::nullopt, std::nullopt, {}, {}, false, false},
      {"empty texts", "", "[]", {}, {}, false, false},
      {"set", R"({"host":"a","zone":""})", R"(["acc1","acc2"])", {{"host", "a"}, {"zone", ""}}, {"acc1", "acc2"},
       true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "a" + std::to_string(n++);
    Insert({.id = id, .identifiers = c.identifiers, .page_accounts = c.page_accounts});
    std::optional<AlertSnapshot> a = s_->Alert(id);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Identifiers, c.want_ids);
    EXPECT_EQ(a->PageAccounts, c.want_pages);
    std::string json = base::EncodeJSON(valid::ToJSON(*a));
    EXPECT_EQ(json.find("\"identifiers\"") != std::string::npos, c.ids_key) << json;
    EXPECT_EQ(json.find("\"page_accounts\"") != std::string::npos, c.pages_key) << json;
  }
}

TEST_P(AlertsTest, UnknownIDIsNotFound) { EXPECT_FALSE(s_->Alert("nope").has_value()); }

TEST_P(AlertsTest, AFailedReadIsThrownNotAnsweredUnknown) {
  Insert({.id = "a1"});
  // Hiding the table makes the query fail. The read must throw rather than answer nullopt, and it
  // must read again once the table is back.
  vn::testing::HideTable(s_->DB(), "alerts");
  EXPECT_THROW((void)s_->Alert("a1"), base::Error);
  vn::testing::RestoreTable(s_->DB(), "alerts");
  EXPECT_TRUE(s_->Alert("a1").has_value());
}

TEST_P(AlertsTest, DamagedColumnsReadEmptyAndAreLogged) {
  struct Case {
    const char* name;
    std::optional<std::string> identifiers, page_accounts;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"identifiers a list", R"(["not","an","object"])", std::nullopt, "alert bad: identifiers answered empty"},
      {"identifiers cut short", "{", std::nullopt, "alert bad: identifiers answered empty"},
      {"identifier not a text", R"({"n":1})", std::nullopt, "alert bad: identifiers answered empty"},
      {"identifiers half read", R"({"a":"x","n":1})", std::nullopt, "alert bad: identifiers answered empty"},
      {"page accounts an object", std::nullopt, R"({"a":"b"})", "alert bad: page accounts answered empty"},
      {"page accounts half read", R"({"host":"a"})", R"(["acc1",2])", "alert bad: page accounts answered empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so every case sees exactly its bad row and the good one.
    s_->DB().Exec("DELETE FROM alerts");
    Insert({.id = "bad", .identifiers = c.identifiers, .page_accounts = c.page_accounts});
    Insert({.id = "good", .identifiers = std::string(R"({"host":"b"})"), .page_accounts = std::string(R"(["p"])")});
    vn::testing::LogCapture logs;
    std::optional<AlertSnapshot> a = s_->Alert("bad");
    ASSERT_TRUE(a.has_value()) << "the rest of the alert still reads";
    EXPECT_EQ(a->State, "firing");
    EXPECT_EQ(a->Count, 7);
    // In the half-read page accounts case the identifiers are valid, so only the other cases
    // expect them empty.
    if (!c.page_accounts) {
      EXPECT_TRUE(a->Identifiers.empty());
    }
    EXPECT_TRUE(a->PageAccounts.empty());
    EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr(c.logged)));

    // The damaged row must not stop the list: both rows come back, and the good one still decodes
    // fully.
    std::vector<RecentAlert> all = s_->OpenAndRecentAlerts("web", 0, 10);
    ASSERT_EQ(all.size(), 2u);
    for (const RecentAlert& r : all) {
      if (r.Alert.ID != "good") continue;
      EXPECT_EQ(r.Alert.Identifiers, (std::map<std::string, std::string>{{"host", "b"}}));
      EXPECT_EQ(r.Alert.PageAccounts, std::vector<std::string>{"p"});
    }
  }
}

TEST_P(AlertsTest, OpenAndRecentOrderAndWindow) {
  Insert({.id = "r-old", .state = "resolved", .last_seen = 500, .resolved_at = 10});
  Insert({.id = "r-new", .state = "resolved", .last_seen = 900, .resolved_at = 300});
  Insert({.id = "f-b", .state = "firing", .last_seen = 200});
  Insert({.id = "f-a", .state = "acked", .last_seen = 200});
  Insert({.id = "f-late", .state = "firing", .last_seen = 400});
  Insert({.id = "other", .project = "api", .state = "firing", .last_seen = 999});

  EXPECT_TRUE(s_->OpenAndRecentAlerts("web", 0, 0).empty());
  EXPECT_TRUE(s_->OpenAndRecentAlerts("web", 0, -1).empty());

  // since 1000 is after both resolutions, so only open alerts come back: f-late (seen at 400),
  // then f-a and f-b, tied at 200 and ordered by id.
  std::vector<RecentAlert> got = s_->OpenAndRecentAlerts("web", 1000, 10);
  EXPECT_THAT(IDs(got), ::testing::ElementsAre("f-late", "f-a", "f-b"));
  for (const RecentAlert& r : got) EXPECT_EQ(r.ResolvedAt, 0);

  // since 300 admits r-new (resolved at 300) but not r-old (resolved at 10). Resolved alerts
  // follow all the open ones.
  got = s_->OpenAndRecentAlerts("web", 300, 10);
  EXPECT_THAT(IDs(got), ::testing::ElementsAre("f-late", "f-a", "f-b", "r-new"));
  EXPECT_EQ(got.back().ResolvedAt, 300);

  EXPECT_THAT(IDs(s_->OpenAndRecentAlerts("web", 0, 2)), ::testing::ElementsAre("f-late", "f-a"));
  // An empty project includes the api project's alert, which was seen at 999 and so comes first.
  EXPECT_THAT(IDs(s_->OpenAndRecentAlerts("", 1000, 10)),
              ::testing::ElementsAre("other", "f-late", "f-a", "f-b"));
}

TEST_P(AlertsTest, ScanIDsKeepsRowOrder) {
  Insert({.id = "b"});
  Insert({.id = "a"});
  Insert({.id = "c", .state = "resolved"});
  // All rows share last_seen 100, so id DESC decides the order; c is resolved and filtered out.
  dialect::Rows rows = s_->DB().Query("SELECT id FROM alerts WHERE state = 'firing' ORDER BY last_seen, id DESC");
  EXPECT_THAT(scanIDs(rows), ::testing::ElementsAre("b", "a"));
}

VN_INSTANTIATE_ENGINES(AlertsTest);

}  // namespace alerts_test
}  // namespace vn::store
