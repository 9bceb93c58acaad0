#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "credential/sealing.h"
#include "dialect/database.h"
#include "store/actions.h"
#include "store/actions_test_fixture.h"
#include "store/rules.h"
#include "store/sealing.h"
#include "store/store.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;

class ActionsTest : public ActionStoreTest {};

TEST_P(ActionsTest, SentinelTexts) {
  EXPECT_STREQ(ErrActionExists.what(), "store: action already exists");
  EXPECT_STREQ(ErrActionCapReached.what(), "store: action limit reached");
}

TEST_P(ActionsTest, CreateThenReadAnswersKeysNotValues) {
  Action a = Def("restart");
  a.Headers = {{"X-Token", "t0ps3cret"}, {"Accept", "text/plain"}};
  a.Body = "{\"restart\":true}";
  a.TimeoutSeconds = 30;
  a.EventFilter = "alert.opened,alert.escalated";
  const std::string id = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  EXPECT_EQ(id.size(), 32u);

  std::optional<Action> got = s_->GetAction("web", id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->Project, "web");
  EXPECT_EQ(got->Name, "restart");
  EXPECT_THAT(got->HeaderKeys, ElementsAre("Accept", "X-Token"));
  EXPECT_EQ(got->Headers.at("X-Token"), "t0ps3cret");
  EXPECT_TRUE(got->HasBody);
  EXPECT_EQ(got->Body, a.Body);
  EXPECT_EQ(got->TimeoutSeconds, 30);
  EXPECT_EQ(got->EventFilter, "alert.opened,alert.escalated");
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->CreatedAt, kActNow);
  EXPECT_FALSE(s_->GetAction("api", id)) << "another project's action is not found";
  EXPECT_FALSE(s_->GetAction("web", "0123"));
}

TEST_P(ActionsTest, HeadersAndBodyAreSealedOnlyWithAKey) {
  Action a = Def("plain");
  a.Headers = {{"Authorization", "Bearer abc"}};
  a.Body = "payload";
  const std::string plain = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  auto stored = [&](const std::string& id) {
    return s_->DB().QueryRow("SELECT headers_json, body FROM actions WHERE id = ?", {id});
  };
  EXPECT_EQ(stored(plain).Text(0), "{\"Authorization\":\"Bearer abc\"}");
  EXPECT_EQ(stored(plain).Text(1), "payload");

  s_->SetSecretKey("action test key");
  a.Name = "sealed";
  const std::string sealed = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  EXPECT_TRUE(stored(sealed).Text(0).starts_with("enc:v1:"));
  EXPECT_TRUE(stored(sealed).Text(1).starts_with("enc:v1:"));
  EXPECT_EQ(s_->GetAction("web", sealed)->Headers.at("Authorization"), "Bearer abc");
  EXPECT_EQ(s_->GetAction("web", sealed)->Body, "payload");
}

TEST_P(ActionsTest, StartWithoutKeyIsRefusedOverSealedActionColumns) {
  // Either sealed column alone keeps a keyless start from running.
  struct Case {
    const char* name;
    const char* clear;  // the other column made plain
  };
  for (const Case& c : {Case{"headers", "UPDATE actions SET body = ''"},
                        Case{"body", "UPDATE actions SET headers_json = '{}'"}}) {
    SCOPED_TRACE(c.name);
    s_->DB().Exec("DELETE FROM actions");
    s_->SetSecretKey("action test key");
    Action a = Def("sealed");
    a.Headers = {{"X-Token", "abc"}};
    a.Body = "payload";
    s_->CreateAction(a, kMaxActionsPerProject, kActNow);
    s_->DB().Exec(c.clear);
    EXPECT_THROW_IS(s_->SetSecretKey(""), errSealedNoKey);
  }
}

// A URL that carries a credential (user information, a path, a query) is
// sealed for its own row like an endpoint's; every reader has it opened,
// and one without a credential is stored as written.
TEST_P(ActionsTest, URLsThatCarryACredentialAreSealedForTheirRow) {
  s_->SetSecretKey("action test key");
  const std::string secret_url = "https://user:SECRETPW@hooks.example.com/SECRETPATH/x?token=SECRETQ";
  auto raw = [&](const std::string& id) {
    return s_->DB().QueryRow("SELECT url FROM actions WHERE id = ?", {id}).Text(0);
  };
  auto holdsNone = [&](const std::string& id) {
    const std::string stored = raw(id);
    for (const char* secret : {"SECRETPW", "SECRETPATH", "SECRETQ"}) {
      EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;
    }
  };
  Action a = Def("sealed");
  a.URL = secret_url;
  const std::string sealed = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  EXPECT_TRUE(raw(sealed).starts_with("enc:v2:")) << raw(sealed);
  holdsNone(sealed);
  for (const char* plain_url : {"https://hooks.example.com", "https://hooks.example.com/", "HTTP://Hooks.Example.com:8080/"}) {
    SCOPED_TRACE(plain_url);
    a.Name = std::string("plain ") + plain_url;
    a.URL = plain_url;
    EXPECT_EQ(raw(s_->CreateAction(a, kMaxActionsPerProject, kActNow)), plain_url);
  }

  EXPECT_EQ(s_->GetAction("web", sealed)->URL, secret_url);
  // The list runs by creation time, then ID, and these actions share their
  // second: the sealed one is found by its ID, not its place.
  const std::vector<Action> listed = s_->ListActions("web");
  const auto it = std::find_if(listed.begin(), listed.end(), [&](const Action& l) { return l.ID == sealed; });
  ASSERT_NE(it, listed.end());
  EXPECT_EQ(it->URL, secret_url);
  const std::string row = Pending(sealed);
  std::vector<DueActionExecution> due = s_->DueActionExecutions(kActNow, 10, /*lease=*/0);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].URL, secret_url);
  s_->DB().Exec("DELETE FROM action_executions");

  // An update seals afresh; a URL without a credential is written plain.
  Action changed = *s_->GetAction("web", sealed);
  const std::string before = raw(sealed);
  ASSERT_TRUE(s_->UpdateAction("web", sealed, changed));
  EXPECT_NE(raw(sealed), before);
  holdsNone(sealed);
  EXPECT_EQ(s_->GetAction("web", sealed)->URL, secret_url);
  changed.URL = "https://hooks.example.com/";
  ASSERT_TRUE(s_->UpdateAction("web", sealed, changed));
  EXPECT_EQ(raw(sealed), "https://hooks.example.com/");
  changed.URL = secret_url;
  ASSERT_TRUE(s_->UpdateAction("web", sealed, changed));
  holdsNone(sealed);

  // A sealed URL copied to another action opens nowhere else: reads fail,
  // its queued runs fail at once and are never sent.
  a.Name = "copy";
  a.URL = "https://hooks.example.com/";
  const std::string copy = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  s_->DB().Exec("UPDATE actions SET url = ? WHERE id = ?", {raw(sealed), copy});
  EXPECT_THROW_IS(s_->GetAction("web", copy), credential::errSealedAuth);
  const std::string failed = Pending(copy);
  EXPECT_TRUE(s_->DueActionExecutions(kActNow, 10, /*lease=*/0).empty());
  const dialect::Row r = s_->DB().QueryRow("SELECT status, error FROM action_executions WHERE id = ?", {failed});
  EXPECT_EQ(r.Text(0), "failed");
  EXPECT_TRUE(r.Text(1).starts_with("url: ")) << r.Text(1);

  // Sealed URLs alone keep the key required, and prove it.
  s_->DB().Exec("DELETE FROM actions WHERE id <> ?", {sealed});
  EXPECT_THROW_IS(s_->SetSecretKey(""), errSealedNoKey);
  EXPECT_THROW_IS(s_->CheckSecretKey("another action key"), credential::ErrWrongSecretKey);
}

// Rows written in the clear (no key yet, or an older build) are sealed in
// place, as they were written, once the store opens with a key.
TEST_P(ActionsTest, InstallingAKeySealsStoredURLsThatCarryACredential) {
  const std::string secret_url = "https://user:SECRETPW@hooks.example.com/SECRETPATH/x?token=SECRETQ";
  Action a = Def("legacy");
  a.URL = secret_url;
  const std::string legacy = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  a.Name = "plain";
  a.URL = "https://hooks.example.com/";
  const std::string plain = s_->CreateAction(a, kMaxActionsPerProject, kActNow);
  auto raw = [&](const std::string& id) {
    return s_->DB().QueryRow("SELECT url FROM actions WHERE id = ?", {id}).Text(0);
  };
  EXPECT_EQ(raw(legacy), secret_url) << "without a key nothing is sealed";
  EXPECT_NO_THROW(s_->SetSecretKey(""));

  s_->SetSecretKey("action test key");
  EXPECT_TRUE(raw(legacy).starts_with("enc:v2:")) << raw(legacy);
  EXPECT_EQ(raw(legacy).find("SECRET"), std::string::npos);
  EXPECT_EQ(raw(plain), "https://hooks.example.com/");
  EXPECT_EQ(s_->GetAction("web", legacy)->URL, secret_url);
  const std::string sealed = raw(legacy);
  s_->SetSecretKey("action test key");
  EXPECT_EQ(raw(legacy), sealed) << "a second installation finds nothing left to seal";
}

TEST_P(ActionsTest, CapIsTestedBeforeTheName) {
  for (int i = 0; i < 49; ++i) NewAction("a" + std::to_string(i));
  EXPECT_NO_THROW(NewAction("fiftieth")) << "the 50th is accepted";
  EXPECT_THROW_IS(NewAction("fifty-first"), ErrActionCapReached);
  // A full project answers the cap for a duplicate name.
  EXPECT_THROW_IS(NewAction("a0"), ErrActionCapReached);
  EXPECT_NO_THROW(s_->CreateAction(Def("a0", "api"), kMaxActionsPerProject, kActNow)) << "caps are per project";
  EXPECT_EQ(s_->ListActions("web").size(), 50u);
}

TEST_P(ActionsTest, NamesAreUniqueExactlyWithinAProject) {
  NewAction("restart");
  EXPECT_THROW_IS(NewAction("restart"), ErrActionExists);
  EXPECT_NO_THROW(NewAction("Restart")) << "case matters";
  EXPECT_THROW_IS(s_->CreateAction(Def("x", "nope"), kMaxActionsPerProject, kActNow), ErrUnknownProject);

  const std::string other = NewAction("other");
  Action a = Def("restart");
  EXPECT_THROW_IS(s_->UpdateAction("web", other, a), ErrActionExists);
  EXPECT_FALSE(s_->UpdateAction("web", "ffff", a));
  EXPECT_THROW_IS(s_->UpdateAction("nope", other, a), ErrUnknownProject);
}

TEST_P(ActionsTest, UpdateRewritesTheDefinitionAndKeepsTheStamps) {
  const std::string id = NewAction("restart");
  s_->DB().Exec("UPDATE actions SET created_by = 'acc1', pointed_by = 'acc2' WHERE id = ?", {id});
  Action a = Def("restart2");
  a.Method = "PUT";
  a.URL = "https://ops.example.com/v2";
  a.Headers = {{"X-A", "1"}};
  a.TimeoutSeconds = 5;
  a.EventFilter = "alert.escalated";
  a.Enabled = false;
  ASSERT_TRUE(s_->UpdateAction("web", id, a));
  Action got = *s_->GetAction("web", id);
  EXPECT_EQ(got.Name, "restart2");
  EXPECT_EQ(got.Method, "PUT");
  EXPECT_EQ(got.URL, "https://ops.example.com/v2");
  EXPECT_THAT(got.HeaderKeys, ElementsAre("X-A"));
  EXPECT_FALSE(got.HasBody);
  EXPECT_EQ(got.TimeoutSeconds, 5);
  EXPECT_EQ(got.EventFilter, "alert.escalated");
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.CreatedAt, kActNow);
  dialect::Row stamps = s_->DB().QueryRow("SELECT created_by, pointed_by FROM actions WHERE id = ?", {id});
  EXPECT_EQ(stamps.Text(0), "acc1");
  EXPECT_EQ(stamps.Text(1), "acc2");
}

TEST_P(ActionsTest, RenameIsBlockedOnlyByNameReferencesDeleteByEither) {
  const std::string by_name = NewAction("by-name");
  const std::string by_id = NewAction("by-id");
  PutRule("web", "zeta", {"by-name"});
  PutRule("web", "alpha", {"by-name"});
  PutRule("web", "ids", {by_id});

  try {
    s_->UpdateAction("web", by_name, Def("renamed"));
    ADD_FAILURE() << "rename of a name-referenced action was accepted";
  } catch (const ReferencedError& e) {
    EXPECT_EQ(e.Kind(), "action");
    EXPECT_THAT(e.Rules(), ElementsAre("alpha", "zeta"));
  }
  EXPECT_EQ(s_->GetAction("web", by_name)->Name, "by-name") << "the refusal changed nothing";
  EXPECT_TRUE(s_->UpdateAction("web", by_name, Def("by-name"))) << "keeping the name is no rename";
  EXPECT_TRUE(s_->UpdateAction("web", by_id, Def("by-id-renamed")));

  EXPECT_THROW(s_->DeleteAction("web", by_name), ReferencedError);
  try {
    s_->DeleteAction("web", by_id);
    ADD_FAILURE() << "delete of an id-referenced action was accepted";
  } catch (const ReferencedError& e) {
    EXPECT_THAT(e.Rules(), ElementsAre("ids"));
  }
  const std::string free = NewAction("free");
  s_->DB().Exec("INSERT INTO action_executions (id, action_id, alert_id, event, next_attempt_at, created_at) "
                "VALUES ('e1', ?, 'a1', 'alert.opened', 1, 1)",
                {free});
  EXPECT_TRUE(s_->DeleteAction("web", free));
  EXPECT_FALSE(s_->DeleteAction("web", free));
  EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM action_executions").Int(0), 1) << "executions stay";
}

TEST_P(ActionsTest, ListIsOldestFirstAndFailsWholeOnAnUnopenableValue) {
  const std::string second = NewAction("second", "alert.opened", true, kActNow + 10);
  const std::string first = NewAction("first", "alert.opened", true, kActNow);
  std::vector<Action> list = s_->ListActions("web");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, first);
  EXPECT_EQ(list[1].ID, second);
  EXPECT_TRUE(s_->ListActions("api").empty());

  struct Case {
    const char* name;
    const char* column;
    const char* value;
  };
  s_->SetSecretKey("action test key");
  for (const Case& c : {Case{"damaged sealed headers", "headers_json", "enc:v1:AAAA"},
                        Case{"headers not an object", "headers_json", "[1]"},
                        Case{"header value not a string", "headers_json", "{\"a\":1}"},
                        Case{"damaged sealed body", "body", "enc:v1:%%%"}}) {
    SCOPED_TRACE(c.name);
    s_->DB().Exec(std::string("UPDATE actions SET ") + c.column + " = ? WHERE id = ?", {c.value, second});
    EXPECT_THROW(s_->GetAction("web", second), base::Error);
    EXPECT_THROW(s_->ListActions("web"), base::Error);
    s_->DB().Exec("UPDATE actions SET headers_json = '{}', body = '' WHERE id = ?", {second});
  }
  s_->DB().Exec("UPDATE actions SET headers_json = '[1]' WHERE id = ?", {second});
  EXPECT_EQ(vn::testing::ErrorText([&] { s_->GetAction("web", second); }),
            "store: decode action headers: json: value of the wrong type");
}

VN_INSTANTIATE_ENGINES(ActionsTest);

}  // namespace
}  // namespace vn::store
