/*
 * Tests a check's env through the store: a table of edits that keep, clear, replace or refuse a
 * stored env, the row key's length prefix, a mail check's need for PASSWORD on create, the binding
 * of sealed values to their row, a check whose env fails to open being left out of ChecksNaming,
 * and plain storage when no key is set. Every TEST_P seals with the key set in SetUp, unless the
 * test clears that key itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "store/check_test_fixture.h"
#include "store/checks_internal.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;

constexpr const char* kSealKey = "correct horse battery staple";

class CheckEnvTest : public CheckStoreTest {
 protected:
  void SetUp() override {
    CheckStoreTest::SetUp();
    // A skipped engine gets no key: return before touching s_.
    if (IsSkipped()) return;
    s_->SetSecretKey(kSealKey);
  }
};

using Env = std::map<std::string, std::string>;

// nullopt stands for an edit that sends no env, and Env{} for one that clears it.
config::Check WithEnv(config::Check c, std::optional<Env> env) {
  c.env = std::move(env);
  return c;
}

TEST(CheckEnvRowKey, CarriesTheProjectsLength) {
  // Both pairs would join to "a/b/c"; the length prefix keeps them apart.
  EXPECT_EQ(internal::checkEnvRowKey("a/b", "c"), "3:a/b/c");
  EXPECT_EQ(internal::checkEnvRowKey("a", "b/c"), "1:a/b/c");
}

TEST_P(CheckEnvTest, CarryOverKeepsClearsReplacesOrRefuses) {
  const std::string basic = R"({"url":"https://example.com/","auth":"basic","auth_username":"u","method":"GET"})";
  const std::string mtls = R"({"url":"https://example.com/","auth":"mtls","client_cert":"CERT-A"})";
  const std::string mail = R"({"address":"mail.example.com:587","username":"u"})";
  const std::string browser = R"({"url":"https://example.com/","script":"step one"})";
  const std::string reenv = "re-supply env (or send {} to clear it)";
  struct Case {
    std::string what;
    std::string addon;
    std::string stored_with;
    std::vector<std::string> stored_sources;
    Env stored_env;
    std::string addon_after;
    std::string with_after;
    std::vector<std::string> sources_after;
    std::optional<Env> env_after;
    std::string want;  // "kept", "cleared", "replaced", or the refusal
  };
  const Env pw{{"PASSWORD", "pw"}};
  // Each case stores addon, with, sources and env, then edits to the after values, with env_after
  // nullopt asking for a carry. For example, "method left out" keeps the env because a missing
  // method reads as GET, and "sources added" lists cache, edge in sorted order.
  const std::vector<Case> cases = {
      {"same destination", "httpcheck", basic, {"db"}, pw, "httpcheck", basic, {"db"}, std::nullopt, "kept"},
      {"another url", "httpcheck", basic, {"db"}, pw, "httpcheck",
       R"({"url":"https://example.org/","auth":"basic","auth_username":"u"})", {"db"}, std::nullopt,
       "env: with.url now points at another destination; " + reenv},
      {"a trailing slash less", "httpcheck", basic, {"db"}, pw, "httpcheck",
       R"({"url":"https://example.com","auth":"basic","auth_username":"u"})", {"db"}, std::nullopt,
       "env: with.url now points at another destination; " + reenv},
      {"another url, env cleared", "httpcheck", basic, {"db"}, pw, "httpcheck",
       R"({"url":"https://example.org/","auth":"basic"})", {"db"}, Env{}, "cleared"},
      {"another url, env again", "httpcheck", basic, {"db"}, pw, "httpcheck",
       R"({"url":"https://example.org/","auth":"basic"})", {"db"}, Env{{"PASSWORD", "new"}}, "replaced"},
      {"method in lower case", "httpcheck", basic, {"db"}, pw, "httpcheck",
       R"({"url":"https://example.com/","auth":"basic","method":"get"})", {"db"}, std::nullopt,
       "env: with.method now points at another destination; " + reenv},
      {"method left out", "httpcheck", basic, {"db"}, pw, "httpcheck",
       R"({"url":"https://example.com/","auth":"basic"})", {"db"}, std::nullopt, "kept"},
      {"auth now bearer", "httpcheck", basic, {"db"}, pw, "httpcheck",
       R"({"url":"https://example.com/","auth":"bearer"})", {"db"}, std::nullopt,
       "env: with.auth bearer needs env TOKEN; send env with the check"},
      {"auth removed", "httpcheck", basic, {"db"}, pw, "httpcheck", R"({"url":"https://example.com/"})", {"db"},
       std::nullopt, "cleared"},
      {"another client certificate", "httpcheck", mtls, {"db"}, Env{{"CLIENT_KEY", "k"}}, "httpcheck",
       R"({"url":"https://example.com/","auth":"mtls","client_cert":"CERT-B"})", {"db"}, std::nullopt,
       "env: with.client_cert changed; send env CLIENT_KEY with the check"},
      {"kind changed", "httpcheck", basic, {"db"}, pw, "tcpcheck", R"({"address":"example.com:443"})", {"db"},
       std::nullopt, "cleared"},
      {"sources added", "httpcheck", basic, {"db"}, pw, "httpcheck", basic, {"edge", "db", "cache"}, std::nullopt,
       "env: sources now include cache, edge the env was not sealed for; " + reenv},
      {"a source removed", "httpcheck", basic, {"db", "cache"}, pw, "httpcheck", basic, {"cache"}, std::nullopt,
       "kept"},
      {"mail without username", "smtpcheck", mail, {"db"}, pw, "smtpcheck", R"({"address":"mail.example.com:587"})",
       {"db"}, std::nullopt, "cleared"},
      {"mail to another address", "smtpcheck", mail, {"db"}, pw, "smtpcheck",
       R"({"address":"mail.example.net:587","username":"u"})", {"db"}, std::nullopt,
       "env: with.address now points at another destination; " + reenv},
      {"mail gaining a username without PASSWORD", "smtpcheck", R"({"address":"mail.example.com:587"})", {"db"},
       Env{{"OTHER", "x"}}, "smtpcheck", mail, {"db"}, std::nullopt,
       "env: with.username needs env PASSWORD; send env {\"PASSWORD\": \u2026} with the check"},
      {"browser script changed", "browsercheck", browser, {"db"}, Env{{"API", "x"}}, "browsercheck",
       R"({"url":"https://example.com/","script":"step two"})", {"db"}, std::nullopt,
       "env: with.script changed; " + reenv},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name per case (c0, c1, ...) keeps cases from seeing each other's rows.
    const std::string name = "c" + std::to_string(n++);
    s_->CreateCheck("web", kCheckNow, WithEnv(Make(name, c.addon, c.stored_with, c.stored_sources), c.stored_env));
    // Column gives "NULL" for a NULL column, which the cleared branch compares against.
    const std::string sealed = Column("env_sealed", "web", name);
    const std::string keys = Column("env_keys", "web", name);
    // Every case starts from a sealed env, so kept, cleared and refused are measured against a
    // real value.
    ASSERT_NE(sealed, "NULL");
    config::Check after = WithEnv(Make(name, c.addon_after, c.with_after, c.sources_after), c.env_after);
    // These three outcomes must update an existing row; any other want is the one sentence the
    // edit must be refused with.
    if (c.want == "kept" || c.want == "cleared" || c.want == "replaced") {
      ASSERT_TRUE(s_->UpdateCheck("web", kCheckNow, after).Found);
    } else {
      EXPECT_THAT(Problems([&] { s_->UpdateCheck("web", kCheckNow, after); }), ElementsAre(c.want));
      // After a refusal the stored addon is unchanged, so the refused edit did not land.
      EXPECT_EQ(s_->GetCheck("web", name)->addon, c.addon) << "a refused write leaves the check";
    }
    if (c.want == "cleared") {
      EXPECT_EQ(Column("env_sealed", "web", name), "NULL");
      EXPECT_EQ(Column("env_keys", "web", name), "NULL");
    } else if (c.want == "replaced") {
      // A new seal changes the stored text, and the new values open.
      EXPECT_NE(Column("env_sealed", "web", name), sealed);
      EXPECT_EQ(s_->CheckEnv("web", name), c.env_after);
    } else {
      // Refused cases fall in here too, so a refusal must leave the sealed text, the key list and
      // the opened values exactly as they were.
      EXPECT_EQ(Column("env_sealed", "web", name), sealed) << "a kept env is not sealed again";
      EXPECT_EQ(Column("env_keys", "web", name), keys);
      EXPECT_EQ(s_->CheckEnv("web", name), std::optional<Env>(c.stored_env));
    }
  }
}

TEST_P(CheckEnvTest, AMailCheckCreatedWithAUsernameNeedsItsPassword) {
  const std::string mail = R"({"address":"mail.example.com:587","username":"u"})";
  // A username with no env is refused on create, and no check is left behind.
  EXPECT_THAT(Problems([&] { s_->CreateCheck("web", kCheckNow, Make("m", "imapcheck", mail, {"db"})); }),
              ElementsAre("env: with.username needs env PASSWORD; send env {\"PASSWORD\": \u2026} with the check"));
  EXPECT_FALSE(s_->GetCheck("web", "m"));
  s_->CreateCheck("web", kCheckNow, WithEnv(Make("m", "imapcheck", mail, {"db"}), Env{{"PASSWORD", "pw"}}));
  // Only the names are exposed on the check, not the values.
  EXPECT_THAT(s_->GetCheck("web", "m")->EnvKeys, ElementsAre("PASSWORD"));
}

// Projects "a/b" and "a" with checks "c" and "b/c" give the two colliding paths, so only the row
// key's prefix keeps them apart.
TEST_P(CheckEnvTest, SealedValuesAreBoundToTheirRowAndNeverAnswered) {
  s_->CreateProject("a/b", 1);
  s_->CreateProject("a", 1);
  s_->CreateSource("a/b", "db", false, 1);
  s_->CreateSource("a", "db", false, 1);
  s_->CreateCheck("a/b", kCheckNow, WithEnv(HTTP("c", {"db"}), Env{{"TOKEN", "one"}}));
  s_->CreateCheck("a", kCheckNow, WithEnv(HTTP("b/c", {"db"}), Env{{"TOKEN", "two"}}));
  EXPECT_EQ(s_->CheckEnv("a/b", "c"), (Env{{"TOKEN", "one"}}));
  EXPECT_EQ(s_->CheckEnv("a", "b/c"), (Env{{"TOKEN", "two"}}));
  const std::string sealed = Column("env_sealed", "a/b", "c");
  // The sealed column starts with the enc:v2: prefix and never holds the plaintext.
  EXPECT_EQ(sealed.rfind("enc:v2:", 0), 0u) << sealed;
  EXPECT_EQ(sealed.find("one"), std::string::npos);
  // The check's JSON shows env_keys but not the values.
  std::string json = base::EncodeJSON(CheckInfoJSON(*s_->GetCheck("a/b", "c")));
  EXPECT_EQ(json.find("one"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("env_keys":["TOKEN"])"), std::string::npos) << json;

  // Swapped between the two rows, neither value opens.
  const std::string other = Column("env_sealed", "a", "b/c");
  // Swapping the sealed texts between the rows must make both fail to open, as each was bound to
  // its own row key.
  s_->DB().Exec("UPDATE checks SET env_sealed = ? WHERE project = 'a/b'", {other});
  s_->DB().Exec("UPDATE checks SET env_sealed = ? WHERE project = 'a'", {sealed});
  try {
    s_->CheckEnv("a/b", "c");
    ADD_FAILURE() << "a moved value opened";
  } catch (const base::Error& e) {
    // The failure carries openCheckEnv's prefix.
    EXPECT_EQ(std::string(e.what()).rfind("store: open check env: ", 0), 0u) << e.what();
  }
  EXPECT_ANY_THROW(s_->CheckEnv("a", "b/c"));
}

TEST_P(CheckEnvTest, ACheckWhoseEnvDoesNotOpenIsLeftOutAndTheOthersServed) {
  s_->CreateCheck("web", kCheckNow, WithEnv(HTTP("a", {"db"}), Env{{"TOKEN", "one"}}));
  s_->CreateCheck("web", kCheckNow, WithEnv(HTTP("b", {"db"}), Env{{"TOKEN", "two"}}));
  s_->CreateCheck("web", kCheckNow, HTTP("c", {"db"}));
  // Row b's sealed text is replaced with one that does not open.
  s_->DB().Exec("UPDATE checks SET env_sealed = 'enc:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE name = 'b'");
  std::vector<config::Check> got = s_->ChecksNaming("web", "db");
  // b is left out, while a keeps its env and c, which never had one, comes back with none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].env, (std::optional<Env>(Env{{"TOKEN", "one"}})));
  EXPECT_EQ(got[1].name, "c");
  EXPECT_FALSE(got[1].env);
}

TEST_P(CheckEnvTest, WithoutAKeyTheEnvIsStoredPlainAndStillRead) {
  // With an empty key the column holds the env's JSON as written, and it still reads back.
  s_->SetSecretKey("");
  s_->CreateCheck("web", kCheckNow, WithEnv(HTTP("a", {"db"}), Env{{"TOKEN", "one"}}));
  EXPECT_EQ(Column("env_sealed", "web", "a"), R"({"TOKEN":"one"})");
  EXPECT_EQ(s_->ChecksNaming("web", "db").at(0).env, (std::optional<Env>(Env{{"TOKEN", "one"}})));
}

VN_INSTANTIATE_ENGINES(CheckEnvTest);

}  // namespace
}  // namespace vn::store
